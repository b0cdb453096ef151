#!/usr/bin/python3
"""The explorer under load, on loopback only: 200 concurrent clients for 10 seconds (Apache's ab)
on a page of entries and on a map tile, then the server must still answer and end cleanly.

    serve_load.py --tool DAT_TOOL --make-sample MAKE_SAMPLE

Exits 1 when a request failed or got an answer other than 200.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import urllib.request


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--make-sample", required=True)
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([os.path.abspath(args.make_sample), folder], check=True, stdout=subprocess.DEVNULL)
        server = subprocess.Popen([tool, "serve", "portal.dat", "world.dat", "--port", "0", "-j", "2"], cwd=folder,
                                  stdout=subprocess.PIPE, text=True)
        address = server.stdout.readline().strip()
        try:
            for path in ("api/containers/0/entries?offset=10&limit=20&type=01,06", "api/containers/1/map/1/0/0"):
                # -n is only a ceiling: -t ends the run.
                ab = subprocess.run(["ab", "-q", "-r", "-c", "200", "-t", str(args.seconds), "-n", "10000000",
                                     address + path], capture_output=True, text=True, timeout=args.seconds + 120)
                report = ab.stdout
                complete = re.search(r"^Complete requests:\s+(\d+)", report, re.M)
                failed = re.search(r"^Failed requests:\s+(\d+)", report, re.M)
                if ab.returncode != 0 or not complete or not failed:
                    fail(f"ab on {path} did not finish: {ab.stderr}{report}")
                if int(complete.group(1)) < 200 or int(failed.group(1)) != 0 or "Non-2xx responses" in report:
                    fail(f"ab on {path}:\n{report}")
                print(f"{path}: {complete.group(1)} requests, none failed")
            with urllib.request.urlopen(address + "api/containers") as answer:
                if answer.status != 200:
                    fail("the server stopped answering after the load")
        finally:
            server.send_signal(signal.SIGTERM)
            if server.wait(timeout=30) != 0:
                fail("serve did not end with status 0 on SIGTERM")
    print("ok")


if __name__ == "__main__":
    main()
