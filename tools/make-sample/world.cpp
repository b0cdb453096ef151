/*
 * Writes the landscape database by walking a 40 × 30 grid of landblocks, 1200 in all, and asking
 * Landscape for each one's terrain and static objects.
 */
#include "landscape.hpp"
#include "records_builder.hpp"
#include "sample_parts.hpp"

namespace qm_sample {

void write_world(const std::filesystem::path& path) {
  const qm_test::Landscape land;
  qm_test::DatBuilder b(256, 2);
  for (std::uint32_t x = kWorldWest; x < kWorldWest + kWorldWidth; ++x)
    for (std::uint32_t y = kWorldSouth; y < kWorldSouth + kWorldHeight; ++y) {
      // Landblock x in the high byte and y in the low one, so the first is 0x4020 with terrain id
      // 0x4020FFFF.
      const auto xxyy = static_cast<std::uint16_t>(x << 8 | y);
      const auto info = land.static_objects(xxyy);
      const bool buildings = !info.buildings.empty();
      // A static-object record is written only for landblocks with buildings, and the terrain is
      // told whether they exist.
      if (buildings) b.add(info.id, qm_test::landblock_info_payload(info));
      b.add(std::uint32_t{xxyy} << 16 | 0xFFFF, qm_test::cell_landblock_payload(land.terrain(xxyy, buildings)));
    }
  b.add(0xFFFF0001, std::vector<std::uint8_t>(8, 1));
  b.write(path);
}

}  // namespace qm_sample
