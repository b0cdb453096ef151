// The render library in process: picture sizes and their limits, the colour ramp's water and
// snow, the PNG writer's handling of a failing sink, and which records the map collector keeps.
#include <gtest/gtest.h>

#include <cerrno>

#include "quillmere_render/map_collector.hpp"
#include "quillmere_render/png.hpp"
#include "records_builder.hpp"

namespace {

namespace lb = quillmere_records::landblock;
using namespace quillmere_render;
using Bytes = std::vector<std::uint8_t>;

TEST(PictureSize, VerticesTimesScaleWithinTheLimits) {
  struct Case {
    LandblockRect rect;
    std::uint32_t scale;
    std::optional<ImageSize> size;  // none: refused
  };
  const LandblockRect one{5, 5, 9, 9}, world{0, 254, 0, 254}, strip{3, 3, 0, 254};
  const std::vector<Case> cases = {
      {one, 1, ImageSize{9, 9}},
      {one, 16, ImageSize{144, 144}},
      {LandblockRect{0x10, 0x11, 0x20, 0x24}, 3, ImageSize{17 * 3, 41 * 3}},
      {world, 1, ImageSize{2041, 2041}},
      {world, 8, ImageSize{16328, 16328}},  // 266.6 million pixels: allowed
      {world, 9, std::nullopt},             // 337 million: refused
      {strip, 32, ImageSize{288, 65312}},
      {strip, 33, std::nullopt},  // 67,353 rows: more than a side may have
      {LandblockRect{0, 255, 0, 255}, 1, ImageSize{2049, 2049}},
      {one, 0, std::nullopt},
      {one, kMaxScale + 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto size = picture_size(c.rect, c.scale);
    EXPECT_EQ(size.has_value(), c.size.has_value()) << c.scale;
    if (size && c.size) {
      EXPECT_EQ(*size, *c.size) << c.scale;
    }
  }
}

TEST(HeightColour, WaterBelowTheLineSnowAtTheTop) {
  for (int h = 0; h < 256; ++h) {
    const Rgba c = height_colour(static_cast<std::uint8_t>(h));
    EXPECT_EQ(c.a, 255) << h;
    const bool blue = c.b > c.r + 20 && c.b > c.g + 20;  // snow is white with a hint of blue
    EXPECT_EQ(blue, h < 48) << h;
    if (h >= 230) {
      EXPECT_TRUE(c.r >= 235 && c.g >= 235 && c.b >= 235) << h;
    }
  }
  EXPECT_LT(height_colour(0).b, height_colour(47).b) << "deep water is darker";
  EXPECT_EQ(height_colour(255), (Rgba{255, 255, 255, 255}));
}

// A failing sink ends the encoding with its error, without rendering the rest of the picture.
TEST(PngWriter, SinkFailureStopsTheEncoding) {
  std::uint32_t rows_asked = 0, noise = 1;
  std::size_t calls = 0;
  auto r = write_png(
      ImageSize{2000, 2000}, PixelFormat::Colour,
      [&](std::uint32_t y, std::span<std::uint8_t> row) {
        ++rows_asked;
        (void)y;
        for (auto& byte : row) {  // noise, which does not compress: the sink gets many pieces
          noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
          byte = static_cast<std::uint8_t>(noise);
        }
      },
      [&](std::span<const std::uint8_t>) -> std::expected<void, quillmere_dat::IoError> {
        if (++calls == 2) return std::unexpected(quillmere_dat::IoError::from_errno(ENOSPC));
        return {};
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), quillmere_dat::DatError::Kind::Io);
  EXPECT_EQ(r.error().io_error().os_errno, ENOSPC);
  EXPECT_EQ(calls, 2u);
  EXPECT_LT(rows_asked, 2000u);
}

TEST(PngWriter, WritesTheSignatureAndEndChunk) {
  Bytes file;
  auto r = write_png(
      ImageSize{3, 2}, PixelFormat::Gray, [](std::uint32_t, std::span<std::uint8_t> row) { std::fill(row.begin(), row.end(), 7); },
      [&](std::span<const std::uint8_t> bytes) -> std::expected<void, quillmere_dat::IoError> {
        file.insert(file.end(), bytes.begin(), bytes.end());
        return {};
      });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_GT(file.size(), 20u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  EXPECT_EQ(std::string(file.end() - 8, file.end() - 4), "IEND");
}

Bytes terrain_bytes(std::uint32_t id, std::uint8_t height) {
  lb::CellLandblock cell;
  cell.id = id;
  cell.height.fill(height);
  return qm_test::cell_landblock_payload(cell);
}
Bytes info_bytes(std::uint32_t id, int buildings) {
  lb::LandblockInfo info;
  info.id = id;
  for (int i = 0; i < buildings; ++i) {
    lb::BuildInfo b;
    b.frame.origin = {10.0f * static_cast<float>(i), 20.0f, 0.0f};
    info.buildings.push_back(b);
  }
  return qm_test::landblock_info_payload(info);
}

// Records arrive in ID order: a landblock's static objects, then its terrain. A damaged record
// leaves its whole landblock out, reported once; static objects alone draw nothing.
TEST(MapCollector, KeepsWholeLandblocksOnly) {
  using R = MapCollector::Record;
  const quillmere_dat::DatResult<Bytes> unreadable = std::unexpected(quillmere_dat::DatError::not_found(0x0303FFFF));
  MapCollector c;
  std::vector<std::uint32_t> reported;
  auto add = [&](std::uint32_t id, R kind, const quillmere_dat::DatResult<Bytes>& payload) {
    if (auto l = c.add(id, kind, payload)) {
      EXPECT_EQ(l->xxyy, id >> 16);
      reported.push_back(l->record_id);
    }
  };
  add(0x0101FFFE, R::StaticObjects, info_bytes(0x0101FFFE, 2));
  add(0x0101FFFF, R::Terrain, terrain_bytes(0x0101FFFF, 10));  // drawn with 2 buildings
  add(0x0202FFFE, R::StaticObjects, Bytes(5, 0));                // damaged: 0202 left out
  add(0x0202FFFF, R::Terrain, terrain_bytes(0x0202FFFF, 20));
  add(0x0303FFFF, R::Terrain, unreadable);                       // unreadable: left out
  add(0x0404FFFE, R::StaticObjects, info_bytes(0x0404FFFE, 3));  // no terrain follows
  add(0x0505FFFE, R::StaticObjects, info_bytes(0x0505FFFE, 0));
  add(0x0505FFFF, R::Terrain, Bytes(250, 0));                    // terrain one byte short: left out
  add(0x0606FFFF, R::Terrain, terrain_bytes(0x0606FFFF, 60));
  EXPECT_EQ(reported, (std::vector<std::uint32_t>{0x0202FFFE, 0x0303FFFF, 0x0505FFFF}));
  EXPECT_EQ(c.left_out(), 3u);
  WorldMap map;
  map.add(c.take());
  EXPECT_EQ(map.landblock_count(), 2u);
  ASSERT_NE(map.landblock(1, 1), nullptr);
  EXPECT_EQ((*map.landblock(1, 1))[40], 10);
  EXPECT_EQ(map.landblock(2, 2), nullptr);
  EXPECT_NE(map.landblock(6, 6), nullptr);
  ASSERT_EQ(map.buildings().size(), 2u);
  EXPECT_EQ(map.buildings()[1].xxyy, 0x0101);
  EXPECT_EQ(map.buildings()[1].x, 10.0f);
  EXPECT_EQ(map.bounds(), (LandblockRect{1, 6, 1, 6}));
}

}  // namespace
