#!/usr/bin/env bash
# Builds the tool, generates the sample databases into sample/ and shows the tool at work on them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_TESTS=ON >/dev/null
ninja -C build -j"$(nproc)" dat-tool make-sample
tool="$PWD/build/apps/dat-tool/dat-tool"
# A mount left over from an interrupted demo would keep sample/ from being removed.
if mountpoint -q sample/mnt 2>/dev/null; then fusermount3 -u sample/mnt; fi
rm -rf sample && mkdir -p sample
build/tools/make-sample sample
cd sample
run() { echo; echo "\$ dat-tool $*"; "$tool" "$@"; }
run meta portal.dat
run list portal.dat
run info portal.dat 0x06000001
run extract portal.dat 0x06000001
run extract portal.dat 0x0A000001
run export portal.dat 0x01000001 -o model.bin
run weenie portal.dat 0x0E100001
run weenie-find portal.dat 4242
run spell-export portal.dat --schools war -o exports/war-spells.json
run spell-export portal.dat --preset minimal --categories 7
run meta cell.dat
run landblock cell.dat 0x3A5F0000
run qma-pack portal-files portal.qma -c
run meta portal.qma
run info portal.qma 0x06000001
run weenie-find portal.qma 4242
run qma-pack cell-files cell.qma -c
run list cell.qma
run landblock cell.qma 0x3A5F0000
run unpack portal.qma unpacked
run qma-pack portal.dat repacked.qma -c
run verify repacked.qma
run verify cell.dat
run hash portal.dat --type 06
echo; echo "\$ dat-tool hash portal.dat > portal.sha256"; "$tool" hash portal.dat > portal.sha256
run verify portal.dat --manifest portal.sha256
echo; echo "\$ (cd unpacked && sha256sum -c --quiet ../portal.sha256)"; (cd unpacked && sha256sum -c --quiet ../portal.sha256)
run diff portal.dat repacked.qma
# portal-patch.dat is the sample after a made-up patch; diff exits with status 1 when files differ.
run diff portal.dat portal-patch.dat --records || true
# The version store: the sample and its patched copy as two versions, then what changed.
run store init versions
run store add versions portal.dat --label portal-v1
run store add versions portal-patch.dat --label portal-v2
run store log versions
run store history versions 0x0E00000E
run store checkout versions portal-v1 -o portal-v1.dat
echo; echo "\$ cmp portal.dat portal-v1.dat && echo same"; cmp portal.dat portal-v1.dat && echo same
run landblock world.dat 0x492A0000 --png landblock.png --scale 8
run map world.dat -o world.png --scale 2
run qma-pack world.dat world.qma -c
run map world.qma -o world-heights.png --gray
# The mount needs FUSE (/dev/fuse and fusermount3); without them the step is left out.
if [ -c /dev/fuse ] && command -v fusermount3 >/dev/null && "$tool" help mount >/dev/null 2>&1; then
  mkdir -p mnt
  run mount portal.dat mnt
  echo; echo "\$ ls mnt/native"; ls mnt/native
  echo; echo "\$ cmp mnt/native/06000001.jpg 06000001.jpg && echo same"
  cmp mnt/native/06000001.jpg 06000001.jpg && echo same
  echo; echo "\$ fusermount3 -u mnt"; fusermount3 -u mnt
else
  echo; echo "(no /dev/fuse or fusermount3 here: the mount step is left out)"
fi
echo
echo "Files written into sample/:"
ls -l 06000001.jpg 0A000001.wav model.bin exports/war-spells.json portal.sha256 landblock.png world.png world-heights.png
