#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages. Safe to run again.
set -euo pipefail
packages=(cmake ninja-build g++ clang-19 libclang-rt-19-dev llvm-19 libzstd-dev zstd libfmt-dev libcli11-dev
          libgtest-dev libbenchmark-dev libjpeg-dev libssl-dev libpng-dev python3 python3-pil nodejs zip unzip hyperfine time
          python3-jsonschema jq libtbb-dev dpkg-dev file lintian groff man-db bash-completion pkgconf
          libfuse3-dev fuse3 squashfs-tools squashfuse pybind11-dev python3-dev python3-pytest
          libsqlite3-dev sqlite3 sqlite-utils libcpp-httplib-dev libjs-leaflet chromium chromium-driver
          python3-selenium apache2-utils)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# python3 and node may come from elsewhere on the machine; a working command is enough.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    python3) command -v python3 >/dev/null || filtered+=("$p") ;;
    nodejs) command -v node >/dev/null || filtered+=("$p") ;;
    *) filtered+=("$p") ;;
  esac
done
if ((${#filtered[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${filtered[@]}"
fi
