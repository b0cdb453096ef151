#pragma once
// A deterministic landscape over the world's landblocks, for the sample data and the benchmark
// workloads: rolling hills, valleys with lakes, high ground with snow, villages on dry land.
// Heights are a function of the world vertex, so neighbouring landblocks share their edges.
#include <cstdint>

#include "quillmere_records/landblock/landblock.hpp"

namespace qm_test {

class Landscape {
 public:
  explicit Landscape(std::uint32_t seed = 1) : seed_(seed) {}

  // The height at world vertex (gx, gy): gx = 8 * XX + column, gy = 8 * YY + row.
  std::uint8_t height(std::uint32_t gx, std::uint32_t gy) const;
  // The terrain record XXYYFFFF; `has_objects` says whether a static-object record goes with it.
  quillmere_records::landblock::CellLandblock terrain(std::uint16_t xxyy, bool has_objects) const;
  // The static-object record XXYYFFFE: a few placed objects and, on dry lowland, 0 to 3
  // buildings with a portal each.
  quillmere_records::landblock::LandblockInfo static_objects(std::uint16_t xxyy) const;

 private:
  double noise(std::uint32_t gx, std::uint32_t gy, std::uint32_t wavelength, std::uint32_t octave) const;
  std::uint32_t seed_;
};

}  // namespace qm_test
