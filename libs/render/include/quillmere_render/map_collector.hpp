#pragma once
// Fills a WorldMap from a container's landblock records, visited in ascending ID order (a
// landblock's static-object record XXYYFFFE just before its terrain record XXYYFFFF). A landblock
// one of whose records cannot be read or decoded is left out whole.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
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
  // decided it; later records of that landblock are then ignored.
  std::optional<LeftOut> add(std::uint32_t id, Record kind,
                             const quillmere_dat::DatResult<std::vector<std::uint8_t>>& payload);

  // Takes over what `other` collected from records that all came after this one's.
  void absorb(MapCollector&& other);

  WorldMap& map() { return map_; }
  std::uint64_t left_out() const { return left_out_; }

 private:
  struct Origin {
    float x, y;
  };
  WorldMap map_;
  std::uint64_t left_out_ = 0;
  std::optional<std::uint16_t> current_;  // the landblock whose records are arriving
  bool current_failed_ = false;
  std::vector<Origin> buildings_;  // of the current landblock, waiting for its terrain
};

// Walks the container at `path` once, in ID order, through `collector`: a cell database's landblock
// records by ID (a portal database has none), an archive's by type code and ID together, in every
// namespace or only `ns`. `on_left_out` hears of each landblock left out, in ID order. Fails only
// when the container itself cannot be walked. A large container's records are read and decoded
// on a few threads, each taking a run of whole landblocks; the result is that of one pass.
quillmere_dat::ChainResult<void> collect_landblocks(const quillmere_dat::Provider& provider,
                                                    const std::filesystem::path& path,
                                                    std::optional<std::string_view> ns, MapCollector& collector,
                                                    const std::function<void(const MapCollector::LeftOut&)>& on_left_out);

}  // namespace quillmere_render
