/*
 * Picks a default worker count from the CPU affinity mask, falling back to `hardware_concurrency`
 * with a floor of 1. `can_start_thread` probes whether a thread can be created at all.
 */
#include "quillmere_dat/pipeline.hpp"

#include <sched.h>
#include <system_error>
#include <thread>

namespace quillmere_dat {

unsigned default_jobs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

bool can_start_thread() {
  try {
    std::thread([] {}).join();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace quillmere_dat
