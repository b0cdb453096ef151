#!/usr/bin/env bash
# Installs the Python module of a build folder into a temporary prefix with `cmake --install`
# and runs its tests against that copy, with the interpreter the module was built for.
#
#   scripts/check-python.sh [BUILD_DIR]    (default: build; dat-tool, make-sample and the
#                                           module must be built there)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
fail() { echo "check-python: $*" >&2; exit 1; }

grep -q '^QM_BUILD_PYTHON:BOOL=ON$' "$build/CMakeCache.txt" ||
  fail "$build does not build the Python module: QM_BUILD_PYTHON is off (pybind11-dev or python3-dev missing?)"
python=$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -x "$python" ] || fail "no Python interpreter recorded in $build/CMakeCache.txt"
"$python" -c 'import pytest' 2>/dev/null || fail "$python has no pytest (install python3-pytest)"

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --component python --prefix "$prefix" >/dev/null
mapfile -t modules < <(find "$prefix" -name 'quillmere.*.so')
((${#modules[@]} == 1)) || fail "expected one installed module under $prefix, found ${#modules[@]}"
site=$(dirname "${modules[0]}")
[ -f "$site/quillmere.pyi" ] || fail "the type stubs are not installed beside the module"
# The installed copy, not the build tree's, must answer the import.
PYTHONPATH="$site" "$python" -c 'import quillmere, sys; assert quillmere.__file__.startswith(sys.argv[1]), quillmere.__file__' "$site"

status=0
PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 QM_BUILD_DIR="$build" \
  "$python" -m pytest -p no:cacheprovider -q "$root/python/tests" || status=$?
# pytest says 5 when it collected nothing: that is a broken suite, not a pass.
((status != 5)) || fail "pytest collected no tests"
exit "$status"
