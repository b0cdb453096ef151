#pragma once
// Landblock heights as pictures: the world's landblocks side by side, north up, each vertex of
// their 9 by 9 grids a square of pixels, heights through a colour ramp or as raw gray bytes, and
// buildings as dots. Rows are rendered one at a time, so a picture never has to be held whole.
// Colour pictures are indexed: one byte a pixel, a quarter of what RGBA would give the encoder.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quillmere_dat/error.hpp"

namespace quillmere_render {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

inline constexpr Rgba kTransparent{0, 0, 0, 0};
inline constexpr Rgba kBuildingColour{255, 0, 0, 255};

// Low ground is water (blue, darker when deeper), then a beach, grass, forest, rock and snow.
// Heights 0 to 2 share the deepest blue, which frees their palette entries.
Rgba height_colour(std::uint8_t height);

// The palette of colour pictures: entry 0 is transparent (absent landblocks), 1 a building, and
// height h (2 or more) is entry h; heights 0 and 1 use entry 2.
inline constexpr std::uint8_t kAbsentIndex = 0, kBuildingIndex = 1;
constexpr std::uint8_t palette_index(std::uint8_t height) { return height < 2 ? 2 : height; }
const std::array<Rgba, 256>& colour_palette();

// Vertices along a landblock's side, and the units a landblock spans (between vertices: 24).
inline constexpr std::uint32_t kLandblockSide = 9;
inline constexpr float kLandblockUnits = 192.0f;

inline constexpr std::uint32_t kMaxScale = 64;
// Larger pictures are refused: nothing needs them, and many decoders fail on them.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;
inline constexpr std::uint32_t kMaxSide = 65535;

// Landblock coordinates: XX is the high byte of a landblock's IDs (west to east), YY the next
// byte (south to north); XXYY is the IDs' high half.
constexpr std::uint8_t landblock_x(std::uint16_t xxyy) { return static_cast<std::uint8_t>(xxyy >> 8); }
constexpr std::uint8_t landblock_y(std::uint16_t xxyy) { return static_cast<std::uint8_t>(xxyy); }

// The landblocks a picture covers, bounds included.
struct LandblockRect {
  std::uint8_t west = 0, east = 0, south = 0, north = 0;
  std::uint32_t width() const { return std::uint32_t{east} - west + 1; }
  std::uint32_t height() const { return std::uint32_t{north} - south + 1; }
  std::uint16_t north_west() const { return static_cast<std::uint16_t>(west << 8 | north); }
  std::uint16_t south_east() const { return static_cast<std::uint16_t>(east << 8 | south); }
  friend bool operator==(const LandblockRect&, const LandblockRect&) = default;
};

struct Building {
  std::uint16_t xxyy;
  float x, y;
};

// Landblocks gathered apart from a map, to be added to one in a single step.
struct LandblockBatch {
  std::vector<std::uint16_t> ids;                     // XXYY of each entry of heights
  std::vector<std::array<std::uint8_t, 81>> heights;
  std::vector<Building> buildings;
  std::vector<std::uint16_t> gaps;                    // landblocks that widen the picture only
};

// What a picture shows: landblock heights and building positions. Memory grows with the
// landblocks added (81 bytes each), not with the world's size.
class WorldMap {
 public:
  WorldMap();

  // The heights of landblock `xxyy` in record order (entry 9 * column + row, row 0 the south
  // edge). Adding a landblock again replaces its heights.
  void add_landblock(std::uint16_t xxyy, std::span<const std::uint8_t, 81> heights);
  // A building's origin within landblock `xxyy`, in units from its south-west corner (0 to 192
  // each way). Drawn only when that landblock is in the map.
  void add_building(std::uint16_t xxyy, float x, float y);
  // Widens the picture to hold landblock `xxyy` without drawing it: a landblock left out shows
  // where it is, as a gap.
  void include(std::uint16_t xxyy);
  // Adds the batch's landblocks, buildings and gaps, in its order.
  void add(const LandblockBatch& batch);

  std::size_t landblock_count() const { return heights_.size(); }
  std::size_t building_count() const { return buildings_.size(); }
  // The smallest rectangle holding every landblock added or included; none when there is none.
  std::optional<LandblockRect> bounds() const;
  const std::array<std::uint8_t, 81>* landblock(std::uint8_t x, std::uint8_t y) const;

  const std::vector<Building>& buildings() const { return buildings_; }

 private:
  std::vector<std::uint32_t> slot_;  // by XXYY: 0 when absent, else 1 + index into heights_
  std::vector<std::array<std::uint8_t, 81>> heights_;
  std::vector<Building> buildings_;
  std::optional<LandblockRect> bounds_;
};

// Both one byte a pixel.
enum class PixelFormat : std::uint8_t {
  Colour,  // colour_palette() indices: the ramp, building dots, absent landblocks transparent
  Gray,    // the raw height bytes; absent landblocks 0, no dots
};

struct ImageSize {
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// A rectangle of w by h landblocks is (8w + 1) by (8h + 1) vertices, since neighbours share their
// edge vertices; each vertex is a square of `scale` pixels. Fails (DatError::Other) when that is
// over kMaxPixels or kMaxSide, or the scale is outside 1 to kMaxScale.
quillmere_dat::DatResult<ImageSize> picture_size(const LandblockRect& rect, std::uint32_t scale);

// Renders the rows of a map's picture. The map must outlive the renderer. Landblock XXYY sits in column XX - west and row
// north - YY; where neighbours share a vertex, the landblock with the higher ID wins (as if drawn
// in ID order). A building is a square dot of 2 * (scale / 2) + 1 pixels centred on the pixel of
// its origin.
class MapRenderer {
 public:
  static quillmere_dat::DatResult<MapRenderer> create(const WorldMap& map, std::uint32_t scale, PixelFormat format);

  ImageSize size() const { return size_; }
  PixelFormat format() const { return format_; }
  const LandblockRect& bounds() const { return rect_; }
  std::size_t row_bytes() const { return size_.width; }

  // Fills `row` (row_bytes() long) with pixel row `y`. Rows may come in any order; in order is
  // cheapest, since the rows of one vertex are rendered once.
  void render_row(std::uint32_t y, std::span<std::uint8_t> row);

 private:
  struct Dot {
    std::int64_t x0, y0, x1, y1;  // pixels, bounds included, not yet clipped
  };
  MapRenderer(const WorldMap& map, LandblockRect rect, std::uint32_t scale, PixelFormat format, ImageSize size);
  void render_vertex_row(std::uint32_t ly);

  const WorldMap* map_;
  LandblockRect rect_;
  std::uint32_t scale_;
  PixelFormat format_;
  ImageSize size_;
  std::vector<Dot> dots_;  // sorted by y0; all of one size, so by y1 too
  std::vector<std::uint8_t> vertex_row_;  // one byte per vertex of the cached vertex row
  std::optional<std::uint32_t> cached_row_;
};

}  // namespace quillmere_render
