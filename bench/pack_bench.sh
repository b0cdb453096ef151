# The folder pack beside tar and zstd; sourced by bench/run.sh (in the full run, or alone with
# --pack-only), which sets $tool, $work, $out, $res and the pair/measure/settle helpers.
section "qma-pack of the 1 GiB folder beside tar and zstd"
cd "$work"  # tar archives the folder by its relative name
# The rows that write a gigabyte vary from run to run with the disk's writeback: five alternating
# rounds a pair, the writeback settled before every run, and the same pairs written to tmpfs
# (/dev/shm), where only the CPU counts.
shm=/dev/shm/qm-bench-$$
mkdir -p "$shm"
Z=$(q "$shm")
set_rounds 5
pair pack_c 1 "$T qma-pack portal-files $O/pack-c.qma -c" \
  tar_zstd 1 "tar -cf - portal-files | zstd -3 -T1 -q -f -o $O/pack.tar.zst" \
  direct shell "$(settle rm -f "$out/pack-c.qma")" "$(settle rm -f "$out/pack.tar.zst")" 0
rm -f "$out/pack-c.qma" "$out/pack.tar.zst"
# One thread, and zstd on every core.
pair pack_c_j1 1 "$T qma-pack portal-files $O/pack-c.qma -c -j 1" \
  tar_zstd_t0 1 "tar -cf - portal-files | zstd -3 -T0 -q -f -o $O/pack.tar.zst" \
  direct shell "$(settle rm -f "$out/pack-c.qma")" "$(settle rm -f "$out/pack.tar.zst")" 0
rm -f "$out/pack-c.qma" "$out/pack.tar.zst"
pair pack 1 "$T qma-pack portal-files $O/pack.qma" \
  tar 1 "tar -cf $O/pack.tar portal-files" \
  direct direct "$(settle rm -f "$out/pack.qma")" "$(settle rm -f "$out/pack.tar")" 0
pair pack_j1 1 "$T qma-pack portal-files $O/pack.qma -j 1" \
  tar 1 "tar -cf $O/pack.tar portal-files" \
  direct direct "$(settle rm -f "$out/pack.qma")" "$(settle rm -f "$out/pack.tar")" 0
rm -f "$out/pack.qma" "$out/pack.tar"
pair pack_c_shm 1 "$T qma-pack portal-files $Z/pack-c.qma -c" \
  tar_zstd_shm 1 "tar -cf - portal-files | zstd -3 -T1 -q -f -o $Z/pack.tar.zst" \
  direct shell "rm -f $Z/pack-c.qma" "rm -f $Z/pack.tar.zst" 0
pair pack_c_j1_shm 1 "$T qma-pack portal-files $Z/pack-c.qma -c -j 1" \
  pack_c_shm 1 "$T qma-pack portal-files $Z/pack-c.qma -c" \
  direct direct "rm -f $Z/pack-c.qma" "rm -f $Z/pack-c.qma" 0
rm -f "$shm/pack-c.qma" "$shm/pack.tar.zst"
echo "-- peak memory of qma-pack -c, with the default jobs and with -j 7"
sync
/usr/bin/time -f %M -o "$res/pack_c.maxrss" "$tool" qma-pack portal-files "$out/pack-mem.qma" -c >/dev/null
/usr/bin/time -f %M -o "$res/pack_c_j7.maxrss" "$tool" qma-pack portal-files "$out/pack-mem.qma" -c -j 7 >/dev/null
tail -qn1 "$res/pack_c.maxrss" "$res/pack_c_j7.maxrss"
rm -f "$out/pack-mem.qma"
cd "$root"

