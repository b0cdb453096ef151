#pragma once
// Fills a WorldMap from a container's landblock records, visited in ascending ID order (a
// landblock's static-object record XXYYFFFE just before its terrain record XXYYFFFF). A landblock
// one of whose records cannot be read or decoded is left out whole.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quillmere_dat/error.hpp"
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

}  // namespace quillmere_render
