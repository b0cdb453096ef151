// The landblock walk behind map, in process: every job count gathers the map of one job, from a
// database and from its archive, damaged landblocks included (and under ThreadSanitizer, races).
#include <gtest/gtest.h>

#include "dat_builder.hpp"
#include "landscape.hpp"
#include "quillmere_render/map_collector.hpp"
#include "records_builder.hpp"
#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere_render::CollectedMap;

struct Gathered {
  CollectedMap collected;
  // Filled by the callback in the order collect_landblocks reports landblocks, so ordering
  // differences between job counts show up too.
  std::vector<std::uint32_t> reported;  // record IDs, in the order reported
};

// Opens the container and runs the landblock walk with the given job count, failing the test if
// either step returns an error.
Gathered gather(const fs::path& path, unsigned jobs) {
  auto provider = quillmere_dat::Provider::open(path);
  EXPECT_TRUE(provider) << path;
  Gathered g;
  auto r = quillmere_render::collect_landblocks(*provider, path, std::nullopt, jobs,
                                                [&](const auto& l) { g.reported.push_back(l.record_id); });
  EXPECT_TRUE(r) << path;
  g.collected = std::move(*r);
  return g;
}

// Compares presence and contents of all 256 x 256 landblock slots, then the buildings in list
// order by their xxyy and x fields.
void expect_same(const Gathered& a, const Gathered& b) {
  EXPECT_EQ(a.reported, b.reported);
  EXPECT_EQ(a.collected.left_out, b.collected.left_out);
  const auto& ma = a.collected.map;
  const auto& mb = b.collected.map;
  EXPECT_EQ(ma.bounds(), mb.bounds());
  EXPECT_EQ(ma.landblock_count(), mb.landblock_count());
  for (int x = 0; x < 256; ++x)
    for (int y = 0; y < 256; ++y) {
      const auto* ha = ma.landblock(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y));
      const auto* hb = mb.landblock(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y));
      ASSERT_EQ(ha == nullptr, hb == nullptr) << x << "," << y;
      if (ha) {
        ASSERT_EQ(*ha, *hb) << x << "," << y;
      }
    }
  ASSERT_EQ(ma.buildings().size(), mb.buildings().size());
  for (std::size_t i = 0; i < ma.buildings().size(); ++i) {
    EXPECT_EQ(ma.buildings()[i].xxyy, mb.buildings()[i].xxyy) << i;
    EXPECT_EQ(ma.buildings()[i].x, mb.buildings()[i].x) << i;
  }
}

TEST(MapCollect, EveryJobCountGathersTheMapOfOne) {
  qm_test::TempDir dir;
  const qm_test::Landscape land(9);
  qm_test::DatBuilder b(256, 2);
  for (std::uint16_t x = 0x20; x < 0x48; ++x)
    for (std::uint16_t y = 0x10; y < 0x38; ++y) {
      // x goes in the high byte and y in the low byte, e.g. x = 0x20, y = 0x10 gives 0x2010.
      const auto xxyy = static_cast<std::uint16_t>(x << 8 | y);
      auto info_bytes = qm_test::landblock_info_payload(land.static_objects(xxyy));
      // Every xxyy divisible by 97 loses its last three bytes.
      if (xxyy % 97 == 0) info_bytes.resize(info_bytes.size() - 3);  // cut: left out
      // The record ID puts xxyy in the top 16 bits, e.g. 0x2010 gives 0x2010FFFE; the terrain
      // record below uses 0xFFFF.
      b.add(std::uint32_t{xxyy} << 16 | 0xFFFE, info_bytes);
      auto terrain = qm_test::cell_landblock_payload(land.terrain(xxyy, true));
      // Every xxyy divisible by 89 keeps only 200 bytes of terrain.
      if (xxyy % 89 == 0) terrain.resize(200);  // cut: left out
      b.add(std::uint32_t{xxyy} << 16 | 0xFFFF, terrain);
    }
  b.write(dir / "cell.dat");
  // Packing the database gives a second container, so the same walk is checked on the archive too.
  ASSERT_EQ(qm_test::run_tool({"qma-pack", "cell.dat", "cell.qma", "-c"}, dir.path()).status, 0);
  for (const char* name : {"cell.dat", "cell.qma"}) {
    SCOPED_TRACE(name);
    const auto one = gather(dir / name, 1);
    EXPECT_GT(one.collected.left_out, 10u);
    EXPECT_GT(one.collected.map.buildings().size(), 100u);
    // Each larger job count is compared with the single-job result for the same container.
    for (unsigned jobs : {2u, 3u, 8u}) expect_same(gather(dir / name, jobs), one);
  }
}

}  // namespace
