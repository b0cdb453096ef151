#pragma once
// One patch of a version series of a DAT database, as a game's updates make them: about 2% of the
// entries changed (a third each grown, shrunk and edited in place), 0.5% removed and 0.5% added
// under new IDs, applied in place by DatPatcher. Deterministic for a seed and version.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "dat_patcher.hpp"
#include "seeded_rng.hpp"

namespace qm_test {

inline constexpr double kSeriesChangedShare = 0.02;
inline constexpr double kSeriesAddedShare = 0.005;
inline constexpr double kSeriesRemovedShare = 0.005;

// The entries' content, in the style of the database.
struct SeriesContent {
  struct Shape {
    std::uint8_t prefix = 0;  // the ID's top byte, its kind
    std::size_t size = 0;
    bool compressed = false;
  };
  // `n` new bytes for entry `id`, whose payload is `current` (empty for a new entry).
  std::function<std::vector<std::uint8_t>(std::uint32_t id, std::span<const std::uint8_t> current, std::size_t n,
                                          SeededRng& rng)>
      bytes;
  std::function<Shape(SeededRng& rng)> new_entry;
};

struct SeriesPatch {
  std::uint64_t entries = 0;  // after the patch
  std::uint32_t grown = 0, shrunk = 0, edited = 0, added = 0, removed = 0;
  DatPatcher::Counts blocks;
  std::uint64_t free_blocks = 0;  // on the free list after the patch
  std::uint64_t file_size = 0;
};

// The number of entries a share of `entries` stands for: rounded, at least one.
std::uint32_t series_count(std::size_t entries, double share);

// Turns version `version - 1` of the database at `path` into version `version`. `tracked` is
// never removed and is changed in versions 2, 5, 8, ..., so its history has steps.
SeriesPatch patch_series_version(const std::filesystem::path& path, std::uint32_t version, std::uint64_t seed,
                                 const SeriesContent& content, std::optional<std::uint32_t> tracked = {});

}  // namespace qm_test
