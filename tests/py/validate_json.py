#!/usr/bin/python3
"""Validates JSON read from standard input against a draft 2020-12 schema.

    validate_json.py SCHEMA           one document
    validate_json.py SCHEMA --lines   JSON Lines: every non-empty line is one instance

Prints each violation and exits 1 when there is one; a document that does not parse is a
violation too. Uses Debian's python3-jsonschema, an implementation independent of the tool.
"""
import json
import sys

import jsonschema


def main():
    schema = json.load(open(sys.argv[1], encoding="utf-8"))
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    text = sys.stdin.buffer.read().decode("utf-8")  # strict: the output must be UTF-8
    if "--lines" in sys.argv[2:]:
        if text and not text.endswith("\n"):
            print("JSON Lines output does not end with a line feed")
            return 1
        instances = [json.loads(line) for line in text.split("\n") if line]
    else:
        if not text.endswith("}\n") or text.count("\n") != text.rstrip("\n").count("\n") + 1:
            print("a document must end with '}' and one line feed")
            return 1
        instances = [json.loads(text)]
    bad = 0
    for i, instance in enumerate(instances):
        for error in validator.iter_errors(instance):
            bad += 1
            print(f"instance {i}: {'/'.join(map(str, error.absolute_path))}: {error.message}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
