// Writes and patches the version series of the store benchmark (bench/store_bench.sh), one
// version at a time, so the run never holds more than the version it is measuring:
//
//   make_series first FILE [--entries N]         version 1: a fresh portal-style database
//   make_series patch FILE VERSION [--seed S]    version VERSION from VERSION - 1 at FILE, in place
//   make_series tracked-id                       the ID whose history the benchmark asks for
//
// Each writing call prints one line of facts, key=value separated by spaces.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "workloads.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: make_series first FILE [--entries N]\n"
               "       make_series patch FILE VERSION [--seed S]\n"
               "       make_series tracked-id\n");
  return 2;
}

bool parse_u64(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  out = std::strtoull(text, &end, 0);
  return *text && *end == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qm_bench;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  try {
    if (args[0] == "tracked-id" && args.size() == 1) {
      std::printf("0x%08X\n", kSeriesTrackedId);
      return 0;
    }
    if (args[0] == "first" && (args.size() == 2 || (args.size() == 4 && args[2] == "--entries"))) {
      std::uint64_t entries = kPortalEntries;
      if (args.size() == 4 && (!parse_u64(args[3].c_str(), entries) || entries == 0 || entries > 10'000'000))
        return usage();
      write_portal_series_first(args[1], static_cast<std::uint32_t>(entries));
      std::printf("version=1 entries=%" PRIu64 " file_size=%ju\n", entries,
                  static_cast<std::uintmax_t>(fs::file_size(args[1])));
      return 0;
    }
    if (args[0] == "patch" && (args.size() == 3 || (args.size() == 5 && args[3] == "--seed"))) {
      std::uint64_t version = 0, seed = 1;
      if (!parse_u64(args[2].c_str(), version) || version < 2 || version > 100'000) return usage();
      if (args.size() == 5 && !parse_u64(args[4].c_str(), seed)) return usage();
      const auto p = patch_portal_series(args[1], static_cast<std::uint32_t>(version), seed);
      std::printf("version=%" PRIu64 " entries=%" PRIu64 " grown=%u shrunk=%u edited=%u added=%u removed=%u"
                  " blocks_freed=%" PRIu64 " blocks_reused=%" PRIu64 " blocks_appended=%" PRIu64
                  " free_blocks=%" PRIu64 " file_size=%" PRIu64 "\n",
                  version, p.entries, p.grown, p.shrunk, p.edited, p.added, p.removed, p.blocks.blocks_freed,
                  p.blocks.blocks_reused, p.blocks.blocks_appended, p.free_blocks, p.file_size);
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_series: %s\n", e.what());
    return 1;
  }
  return usage();
}
