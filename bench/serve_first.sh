#!/usr/bin/env bash
# serve_first.sh TOOL PATH: starts `TOOL serve PATH --port 0`, asks for its home page as soon as it
# prints its address, and stops it: the time from start to the first answered request.
set -euo pipefail
coproc server { exec "$1" serve "$2" --port 0; }
pid=$server_PID
read -r address <&"${server[0]}"
curl -sf -o /dev/null "$address"
kill -TERM "$pid"
wait "$pid"
