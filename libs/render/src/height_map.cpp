/*
 * Turns landblock height grids into one world picture. WorldMap keeps each landblock's heights in
 * a slot table keyed by its 16-bit ID, along with the bounding rectangle of every landblock added
 * or reported as a gap. MapRenderer::create sizes the picture from those bounds and a scale.
 * render_row then builds each vertex row once and repeats it over `scale` pixel rows, so rows are
 * best asked for in order. In colour mode, building dots are laid over the ground, and heights go
 * through a fixed ramp whose palette gives two indices to absent ground and to buildings.
 */
#include "quillmere_render/height_map.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "quillmere_dat/byte_cursor.hpp"

namespace quillmere_render {

using quillmere_dat::DatError;
using quillmere_dat::DatResult;

namespace {

struct Stop {
  std::uint8_t height;
  Rgba colour;
};
// Linear between neighbouring stops; the water line is a step from 47 to 48.
constexpr Stop kRamp[] = {
    {0, {8, 24, 72, 255}},       {2, {8, 24, 72, 255}},       {47, {56, 120, 200, 255}},   {48, {214, 200, 150, 255}},
    {56, {150, 190, 100, 255}},  {96, {70, 150, 60, 255}},    {140, {40, 105, 45, 255}},
    {176, {120, 100, 70, 255}},  {208, {150, 145, 140, 255}}, {224, {235, 235, 240, 255}},
    {255, {255, 255, 255, 255}},
};

// Each segment rounds to the nearest value. For example, between stops 56 and 96, height 76 has t
// = 20 of 40, so red = (150*20 + 70*20 + 20) / 40 = 110. Each stop's height is written by both
// neighbouring segments, and both give it the same colour.
constexpr std::array<Rgba, 256> make_ramp() {
  std::array<Rgba, 256> out{};
  for (std::size_t s = 0; s + 1 < std::size(kRamp); ++s) {
    const Stop& lo = kRamp[s];
    const Stop& hi = kRamp[s + 1];
    const int span = hi.height - lo.height;
    for (int h = lo.height; h <= hi.height; ++h) {
      const int t = h - lo.height;
      auto mix = [&](std::uint8_t a, std::uint8_t b) {
        return static_cast<std::uint8_t>((a * (span - t) + b * t + span / 2) / span);
      };
      out[static_cast<std::size_t>(h)] = {mix(lo.colour.r, hi.colour.r), mix(lo.colour.g, hi.colour.g),
                                          mix(lo.colour.b, hi.colour.b), 255};
    }
  }
  return out;
}
constexpr std::array<Rgba, 256> kColours = make_ramp();

constexpr std::array<Rgba, 256> make_palette() {
  std::array<Rgba, 256> out = kColours;
  // The ramp colours at these two indices are replaced, so these entries no longer follow the
  // ramp.
  out[kAbsentIndex] = kTransparent;
  out[kBuildingIndex] = kBuildingColour;
  return out;
}
constexpr std::array<Rgba, 256> kPalette = make_palette();
// The ramp is flat from 0 to 2, so heights 0 and 1 can be drawn with entry 2 and look the same.
static_assert(kColours[0] == kColours[2] && kColours[1] == kColours[2], "heights 0 and 1 borrow entry 2");

constexpr std::uint32_t kVerticesPerLandblock = kLandblockSide - 1;  // along a side, the shared one not counted
constexpr float kUnitsPerVertex = kLandblockUnits / static_cast<float>(kVerticesPerLandblock);

}  // namespace

Rgba height_colour(std::uint8_t height) { return kColours[height]; }
const std::array<Rgba, 256>& colour_palette() { return kPalette; }

// There is one slot per possible ID. A slot of 0 means no heights; any other value is a 1-based
// index into heights_.
WorldMap::WorldMap() : slot_(std::size_t{1} << 16, 0) {}

void WorldMap::add_landblock(std::uint16_t xxyy, std::span<const std::uint8_t, 81> heights) {
  auto& slot = slot_[xxyy];
  // Only the first add of an ID allocates storage and widens the bounds. A repeated ID overwrites
  // its heights in place.
  if (slot == 0) {
    heights_.emplace_back();
    slot = static_cast<std::uint32_t>(heights_.size());
    include(xxyy);
  }
  std::copy(heights.begin(), heights.end(), heights_[slot - 1].begin());
}

void WorldMap::include(std::uint16_t xxyy) {
  const std::uint8_t x = landblock_x(xxyy), y = landblock_y(xxyy);
  if (!bounds_) {
    bounds_ = LandblockRect{x, x, y, y};
    return;
  }
  bounds_->west = std::min(bounds_->west, x);
  bounds_->east = std::max(bounds_->east, x);
  bounds_->south = std::min(bounds_->south, y);
  bounds_->north = std::max(bounds_->north, y);
}

void WorldMap::add_building(std::uint16_t xxyy, float x, float y) { buildings_.push_back({xxyy, x, y}); }

void WorldMap::add(const LandblockBatch& batch) {
  for (std::size_t i = 0; i < batch.ids.size(); ++i) add_landblock(batch.ids[i], batch.heights[i]);
  buildings_.insert(buildings_.end(), batch.buildings.begin(), batch.buildings.end());
  // Gaps have no heights but still widen the bounds, so the picture keeps its extent and their
  // area renders as absent.
  for (const auto xxyy : batch.gaps) include(xxyy);
}

std::optional<LandblockRect> WorldMap::bounds() const { return bounds_; }

const std::array<std::uint8_t, 81>* WorldMap::landblock(std::uint8_t x, std::uint8_t y) const {
  // This uses the same key as add_landblock's xxyy, with x in the high byte.
  const std::uint32_t slot = slot_[std::size_t{x} << 8 | y];
  return slot == 0 ? nullptr : &heights_[slot - 1];
}

DatResult<ImageSize> picture_size(const LandblockRect& rect, std::uint32_t scale) {
  if (scale < 1 || scale > kMaxScale)
    return std::unexpected(DatError::other(fmt::format("Scale {} is outside 1 to {}", scale, kMaxScale)));
  // Each landblock contributes kVerticesPerLandblock vertex columns, plus one for the far edge,
  // and each vertex takes `scale` pixels. The sums are done in 64 bits so the limits are checked
  // before narrowing.
  const std::uint64_t w = (std::uint64_t{kVerticesPerLandblock} * rect.width() + 1) * scale;
  const std::uint64_t h = (std::uint64_t{kVerticesPerLandblock} * rect.height() + 1) * scale;
  if (w > kMaxSide || h > kMaxSide || w * h > kMaxPixels)
    return std::unexpected(DatError::other(fmt::format(
        "A picture of {} by {} pixels is too large (at most {} pixels, {} a side); choose a smaller scale", w, h,
        kMaxPixels, kMaxSide)));
  return ImageSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

DatResult<MapRenderer> MapRenderer::create(const WorldMap& map, std::uint32_t scale, PixelFormat format) {
  const auto rect = map.bounds();
  if (!rect) return std::unexpected(DatError::other("The map holds no landblock"));
  QM_TRY(const auto size, picture_size(*rect, scale));
  return MapRenderer(map, *rect, scale, format, size);
}

MapRenderer::MapRenderer(const WorldMap& map, LandblockRect rect, std::uint32_t scale, PixelFormat format,
                         ImageSize size)
    : map_(&map), rect_(rect), scale_(scale), format_(format), size_(size) {
  if (format_ != PixelFormat::Colour) return;
  // Vertex coordinates of each origin, then the pixel whose square holds it.
  const auto radius = static_cast<std::int64_t>(scale / 2);
  const double s = scale;
  for (const auto& b : map.buildings()) {
    const std::uint8_t x = landblock_x(b.xxyy), y = landblock_y(b.xxyy);
    if (!map.landblock(x, y) || !std::isfinite(b.x) || !std::isfinite(b.y)) continue;
    // u counts vertex columns from the west edge. v counts vertex rows down from the north edge of
    // the top landblock, because world y grows northwards.
    const double u = kVerticesPerLandblock * double(x - rect.west) + b.x / kUnitsPerVertex;
    const double v = kVerticesPerLandblock * double(rect.north - y + 1) - b.y / kUnitsPerVertex;
    // Vertex c covers pixels c*scale to c*scale+scale-1, so adding 0.5 puts a building at vertex c
    // on that block's middle pixel.
    const double px = std::floor((u + 0.5) * s), py = std::floor((v + 0.5) * s);
    // Far outside the picture (a nonsense origin): nothing to draw, and no conversion overflows.
    if (px < -s - 1 || py < -s - 1 || px > size.width + s || py > size.height + s) continue;
    const auto cx = static_cast<std::int64_t>(px), cy = static_cast<std::int64_t>(py);
    dots_.push_back({cx - radius, cy - radius, cx + radius, cy + radius});
  }
  // Every dot has the same height, so sorting by y0 also sorts by y1, which render_row's
  // lower_bound on y1 relies on.
  std::stable_sort(dots_.begin(), dots_.end(), [](const Dot& a, const Dot& b) { return a.y0 < b.y0; });
}

// One pixel per vertex of vertex row `ly` (0 the north edge). A vertex on an edge belongs to up to
// four landblocks; the one with the highest ID (the east, then the north one) gives its height.
void MapRenderer::render_vertex_row(std::uint32_t ly) {
  const std::uint32_t columns = kVerticesPerLandblock * rect_.width() + 1;
  // Columns that no landblock owns stay absent (colour) or 0 (grayscale).
  vertex_row_.assign(columns, format_ == PixelFormat::Colour ? kAbsentIndex : 0);
  // This counts world vertex rows from the south. For ly = 0, gy =
  // kVerticesPerLandblock*(north+1), which is the north edge of the top landblock.
  const std::uint32_t gy = kVerticesPerLandblock * (std::uint32_t{rect_.north} + 1) - ly;  // world vertex row
  std::uint32_t ys[2];
  std::size_t ny = 0;
  // The landblock whose rows hold gy. It is skipped on the picture's north edge, where that
  // landblock lies outside the rectangle.
  if (gy / kVerticesPerLandblock <= rect_.north) ys[ny++] = gy / kVerticesPerLandblock;
  // On a shared edge the landblock to the south also holds this row. The gy > 0 check keeps the
  // subtraction from wrapping.
  if (gy % kVerticesPerLandblock == 0 && gy > 0) ys[ny++] = gy / kVerticesPerLandblock - 1;
  for (std::uint32_t lx = 0; lx < columns; ++lx) {
    const std::uint32_t gx = kVerticesPerLandblock * rect_.west + lx;
    std::uint32_t xs[2];
    std::size_t nx = 0;
    if (gx / kVerticesPerLandblock <= rect_.east) xs[nx++] = gx / kVerticesPerLandblock;
    if (gx % kVerticesPerLandblock == 0 && gx > 0) xs[nx++] = gx / kVerticesPerLandblock - 1;
    const std::array<std::uint8_t, 81>* owner = nullptr;
    std::uint32_t ox = 0, oy = 0;
    // xs[0] and ys[0] are the east and north candidates, so the first landblock found is the one
    // with the highest ID.
    for (std::size_t i = 0; i < nx && !owner; ++i)
      for (std::size_t j = 0; j < ny && !owner; ++j)
        if ((owner = map_->landblock(static_cast<std::uint8_t>(xs[i]), static_cast<std::uint8_t>(ys[j])))) {
          ox = xs[i];
          oy = ys[j];
        }
    if (!owner) continue;
    const std::uint32_t column = gx - kVerticesPerLandblock * ox, row = gy - kVerticesPerLandblock * oy;
    // Heights are stored column by column, with x outer.
    const std::uint8_t h = (*owner)[kLandblockSide * column + row];
    vertex_row_[lx] = format_ == PixelFormat::Colour ? palette_index(h) : h;
  }
  cached_row_ = ly;
}

void MapRenderer::render_row(std::uint32_t y, std::span<std::uint8_t> row) {
  const std::uint32_t ly = y / scale_;
  // A vertex row serves `scale` consecutive pixel rows, so it is rebuilt only when ly changes.
  if (cached_row_ != ly) render_vertex_row(ly);
  std::uint8_t* out = row.data();
  for (const std::uint8_t v : vertex_row_) out = std::fill_n(out, scale_, v);
  if (dots_.empty()) return;
  const auto yy = static_cast<std::int64_t>(y);
  // This finds the first dot not wholly above y. The loop then stops at the first dot that starts
  // below y.
  auto it = std::lower_bound(dots_.begin(), dots_.end(), yy, [](const Dot& d, std::int64_t v) { return d.y1 < v; });
  for (; it != dots_.end() && it->y0 <= yy; ++it) {
    // Dots may hang off the picture's edges, so each one is clipped to the row.
    const std::int64_t x0 = std::max<std::int64_t>(it->x0, 0);
    const std::int64_t x1 = std::min<std::int64_t>(it->x1, std::int64_t{size_.width} - 1);
    if (x0 <= x1) std::fill(row.begin() + x0, row.begin() + x1 + 1, kBuildingIndex);
  }
}

}  // namespace quillmere_render
