#!/usr/bin/env bash
# settle.sh COMMAND...: runs COMMAND (the removal of a run's previous output), then writes every
# dirty page out and waits until the kernel holds none and writes none back (at most 30 s). What
# bench/run.sh gives hyperfine as the preparation of a command that writes a lot; one program
# with its arguments, so it runs the same with hyperfine's shell or without (-N).
"$@" || exit
sync
for ((i = 0; i < 300; i++)); do
  read -r dirty writeback < <(awk '/^Dirty:/ {d = $2} /^Writeback:/ {w = $2} END {print d, w}' /proc/meminfo)
  ((dirty < 1024 && writeback == 0)) && exit 0
  sync
  sleep 0.1
done
