#!/usr/bin/env bash
# Checks what users install, from the release build in build/ (reused, not rebuilt):
# `cmake --install` into a temporary prefix, a program outside the tree built against it through
# the CMake package and through pkg-config, then the .deb: its fields and contents, lintian, and
# the packaged tool, man page and completion once installed (dpkg -i as root, removed again
# afterwards; otherwise unpacked into a temporary root).
set -euo pipefail
cd "$(dirname "$0")/.."
# A locale every system has, so man's messages are the page's own.
export LC_ALL=C.UTF-8
build=$PWD/${1:-build}
tool=$build/apps/dat-tool/dat-tool
work=$(mktemp -d)
installed=""
cleanup() {
  if [ -n "$installed" ]; then dpkg -r quillmere-tools >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
step() { echo "check-install: $*"; }
fail() {
  echo "check-install: FAILED: $*" >&2
  exit 1
}

# The sample databases and an archive packed from one.
"$build/tools/make-sample" "$work/sample" >/dev/null
"$tool" qma-pack "$work/sample/portal.dat" "$work/sample/portal.qma" -c >/dev/null
containers=("$work/sample/portal.dat" "$work/sample/cell.dat" "$work/sample/portal.qma")

# The consumer's line for a container, from what dat-tool says about it.
expected_line() {
  local meta kind count spells
  meta=$("$tool" meta "$1")
  kind=$(sed -n 's/^Provider: *//p' <<<"$meta")
  count=$(sed -n 's/^File Count: *//p' <<<"$meta")
  if spells=$("$tool" spell-export "$1" 2>/dev/null); then
    spells=$(python3 -c 'import json, sys; print(len(json.load(sys.stdin)["spells"]))' <<<"$spells")
  else
    spells=no
  fi
  echo "$1: $kind, $count entries, $spells spells"
}

step "cmake --install into a temporary prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/dat-tool" ] || fail "no bin/dat-tool"
for lib in quillmere_common quillmere_dat quillmere_records quillmere_render quillmere_tools quillmere_sqlite quillmere_store quillmere_sql; do
  [ -n "$(find "$prefix" -name "lib$lib.*")" ] || fail "library $lib not installed"
done
# The mount's library serves dat-tool alone and is not installed.
public_headers() { for d in libs/*/include; do [ "$d" = libs/mount/include ] || (cd "$d" && find . -type f); done | sort; }
diff <(public_headers) <(cd "$prefix/include" && find . -type f | sort) >&2 ||
  fail "the installed headers are not exactly the public headers"
strays=$(find "$prefix" \( -name '*qm_*' -o -name '*make-sample*' -o -name '*fuzz*' -o -name '*bench*' \
  -o -name 'dat_tool_core*' -o -name 'cli.hpp' \))
[ -z "$strays" ] || fail "installed what is not for users: $strays"
for f in share/man/man1/dat-tool.1.gz share/bash-completion/completions/dat-tool; do
  [ -f "$prefix/$f" ] || fail "no $f"
done

step "a CMake project outside the tree finds the package"
cmake -S tests/consumer -B "$work/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
grep -qx "quillmere_DIR:PATH=$prefix/.*" "$work/consumer/CMakeCache.txt" || fail "the consumer found another quillmere"
cmake --build "$work/consumer" >/dev/null
for c in "${containers[@]}"; do
  got=$("$work/consumer/count-entries" "$c")
  want=$(expected_line "$c")
  [ "$got" = "$want" ] || fail "the consumer printed \"$got\", dat-tool says \"$want\""
  echo "  $got"
done

step "pkg-config"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name quillmere-tools.pc)")
for pc in quillmere-common quillmere-dat quillmere-records quillmere-render quillmere-tools quillmere-sqlite quillmere-store quillmere-sql; do
  pkg-config --validate "$pc" || fail "$pc.pc is not valid"
  [ "$(pkg-config --modversion "$pc")" = "$(sed -n 's/^Version: //p' "$PKG_CONFIG_PATH/$pc.pc")" ] || fail "$pc version"
done
# shellcheck disable=SC2046  # the flags are words
g++ -std=c++23 tests/consumer/pkg_config_check.cpp $(pkg-config --cflags --libs quillmere-records) -o "$work/pc-check"
got=$("$work/pc-check" "$work/sample/portal.dat")
want="$("$tool" meta "$work/sample/portal.dat" | sed -n 's/^File Count: *//p') entries, 12 fields"
[ "$got" = "$want" ] || fail "the pkg-config program printed \"$got\", expected \"$want\""
unset PKG_CONFIG_PATH

step "cpack builds the Debian package"
cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null
version=$("$tool" --version | sed 's/.* //')
deb=$work/deb/quillmere-tools_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack wrote: $(ls "$work/deb")"
[ "$(dpkg-deb -f "$deb" Section)" = utils ] || fail "section is not utils"
depends=$(dpkg-deb -f "$deb" Depends)
libs=(libc6 libstdc++6 libzstd1 libfmt libsqlite3 libcpp-httplib)
# A tool built with the mount links libfuse 3 and recommends fuse3 for fusermount3.
if "$tool" help mount >/dev/null 2>&1; then
  libs+=(libfuse3)
  [[ $(dpkg-deb -f "$deb" Recommends) == *fuse3* ]] || fail "Recommends lacks fuse3"
fi
for lib in "${libs[@]}"; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/dat-tool ./usr/share/man/man1/dat-tool.1.gz ./usr/share/bash-completion/completions/dat-tool \
  ./usr/share/doc/quillmere-tools/copyright ./usr/share/doc/quillmere-tools/changelog.gz; do
  grep -qx "$f" <<<"$contents" || fail "the package lacks $f"
done
! grep -E '^\./usr/(include|lib)/' <<<"$contents" || fail "the package carries development files"

step "lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"

step "the packaged tool, man page and completion"
if [ "$(id -u)" -eq 0 ] && ! dpkg-query -W quillmere-tools >/dev/null 2>&1; then
  # Minimal images exclude man pages and docs from every package; this one must keep its own.
  dpkg --path-include=/usr/share/man/man1/dat-tool.1.gz --path-include='/usr/share/doc/quillmere-tools/*' \
    -i "$deb" >/dev/null
  installed=1
  bin=/usr/bin/dat-tool
  share=/usr/share
else
  dpkg-deb -x "$deb" "$work/root"
  bin=$work/root/usr/bin/dat-tool
  share=$work/root/usr/share
  export MANPATH=$share/man XDG_DATA_DIRS=$share
fi
[ "$("$bin" --version)" = "$("$tool" --version)" ] || fail "the installed dat-tool --version differs"
diff <("$tool" meta "$work/sample/portal.dat") <("$bin" meta "$work/sample/portal.dat") >&2 ||
  fail "the installed dat-tool meta differs"
[ "$(man -w dat-tool)" = "$share/man/man1/dat-tool.1.gz" ] || fail "man -w dat-tool: $(man -w dat-tool 2>&1)"
page=$(MANWIDTH=80 man --warnings dat-tool 2>"$work/man.err")
[ ! -s "$work/man.err" ] || fail "man dat-tool warns: $(cat "$work/man.err")"
grep -q "dat-tool - inspect and convert" <<<"$page" || fail "man dat-tool does not show the page"
bash -c 'source /usr/share/bash-completion/bash_completion && __load_completion dat-tool && complete -p dat-tool' \
  >/dev/null || fail "bash-completion does not find the installed completion"
if [ -n "$installed" ]; then
  dpkg -r quillmere-tools >/dev/null
  installed=""
  [ ! -e /usr/bin/dat-tool ] || fail "dpkg -r left /usr/bin/dat-tool"
fi
step "all checks passed"
