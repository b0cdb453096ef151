#pragma once
// Checks JSON output against the project's schemas in docs/schema/ with an independent validator.
#include <string>

#include "run_tool.hpp"

namespace qm_test {

// Runs tests/py/validate_json.py for docs/schema/{schema}.schema.json on `text` (JSON Lines when
// `lines`). Debian's interpreter, which has python3-jsonschema; the first python3 on PATH may not.
ToolRun validate_json(const std::string& schema, const std::string& text, bool lines = false);

}  // namespace qm_test
