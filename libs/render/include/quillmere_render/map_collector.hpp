#pragma once
// Gathers a map from a container's landblock records, visited in ascending ID order (a
// landblock's static-object record XXYYFFFE just before its terrain record XXYYFFFF). A landblock
// one of whose records cannot be read or decoded is left out whole.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "quillmere_dat/error.hpp"
#include "quillmere_dat/error_chain.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_render/height_map.hpp"

namespace quillmere_render {

class MapCollector {
 public:
  struct LeftOut {
    std::uint16_t xxyy;
    std::uint32_t record_id;
    quillmere_dat::DatError error;
  };
  enum class Record : std::uint8_t { Terrain, StaticObjects };

  // One record and what reading it gave. Returns why its landblock is left out when this record
  // decided it; later records of that landblock are then ignored. A terrain record left out still
  // widens the picture.
  std::optional<LeftOut> add(std::uint32_t id, Record kind,
                             const quillmere_dat::DatResult<std::vector<std::uint8_t>>& payload);

  // What was collected so far, for WorldMap::add; the collector starts afresh on it.
  LandblockBatch take() { return std::exchange(batch_, {}); }
  std::uint64_t left_out() const { return left_out_; }

 private:
  LandblockBatch batch_;
  std::uint64_t left_out_ = 0;
  std::optional<std::uint16_t> current_;  // the landblock whose records are arriving
  bool current_failed_ = false;
  std::vector<Building> pending_;  // its buildings, waiting for its terrain
};

struct CollectedMap {
  WorldMap map;
  std::uint64_t left_out = 0;  // landblocks
};

// Walks the container at `path` once, in ID order: a cell database's landblock records by ID (a
// portal database has none), an archive's by type code and ID together, in every namespace or
// only `ns`. `on_left_out` hears of each landblock left out, in ID order. Fails only when the
// container itself cannot be walked. Records are read and decoded on the library's ordered
// pipeline, in batches of whole landblocks, with up to `jobs` threads; the result is the same for
// any number.
quillmere_dat::ChainResult<CollectedMap> collect_landblocks(
    const quillmere_dat::Provider& provider, const std::filesystem::path& path, std::optional<std::string_view> ns,
    unsigned jobs, const std::function<void(const MapCollector::LeftOut&)>& on_left_out);

}  // namespace quillmere_render
