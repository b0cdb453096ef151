/*
 * Generates landblock terrain and static-object records from a seeded hash. mix hashes four
 * integers; noise blends hashes into value noise, height sums five octaves of it into a byte, and
 * terrain and static_objects sample height at world vertices. Each caller passes mix its own third
 * argument, so heights, terrain words, objects and buildings draw on separate streams.
 */
#include "landscape.hpp"

#include <algorithm>
#include <cmath>

namespace qm_test {

namespace lb = quillmere_records::landblock;

namespace {

// Folds a,b and c,d into two 64-bit words, then three shift-xor-multiply rounds spread their bits;
// the result is the low 32 bits of the last round.
std::uint32_t mix(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  std::uint64_t z = (std::uint64_t{a} << 32 | b) ^ (std::uint64_t{c} << 40 | d) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint32_t>(z ^ (z >> 31));
}
double unit(std::uint32_t h) { return h / 4294967296.0; }
double smooth(double t) { return t * t * (3 - 2 * t); }

}  // namespace

// Value noise: random values on a grid of `wavelength` vertices, smoothly interpolated. Only
// exact arithmetic on small integers and their fractions, so every machine gets the same bytes.
double Landscape::noise(std::uint32_t gx, std::uint32_t gy, std::uint32_t wavelength, std::uint32_t octave) const {
  // Example: gx = 70 at wavelength 64 lies in grid cell 1 at fraction 6/64; the cell's four corner
  // hashes are blended along x, then along y.
  const std::uint32_t ix = gx / wavelength, iy = gy / wavelength;
  const double fx = smooth(static_cast<double>(gx % wavelength) / wavelength);
  const double fy = smooth(static_cast<double>(gy % wavelength) / wavelength);
  auto at = [&](std::uint32_t x, std::uint32_t y) { return unit(mix(x, y, octave, seed_)); };
  const double south = at(ix, iy) + (at(ix + 1, iy) - at(ix, iy)) * fx;
  const double north = at(ix, iy + 1) + (at(ix + 1, iy + 1) - at(ix, iy + 1)) * fx;
  return south + (north - south) * fy;
}

std::uint8_t Landscape::height(std::uint32_t gx, std::uint32_t gy) const {
  double n = 0, total = 0, amplitude = 1;
  std::uint32_t octave = 0;
  // Wavelengths 64 down to 4, weighted 1 down to 0.0625; dividing by their sum 1.9375 returns n to
  // the range of a single noise value.
  for (std::uint32_t wavelength = 64; wavelength >= 4; wavelength /= 2, amplitude *= 0.5, ++octave) {
    n += amplitude * noise(gx, gy, wavelength, octave);
    total += amplitude;
  }
  n /= total;
  // Sums of noise crowd the middle: spread them so that lakes and snowy peaks appear.
  const double spread = std::clamp((n - 0.5) * 2.1 + 0.47, 0.0, 1.0);
  // n = 0.5 gives height 120; n below about 0.276 clamps to 0, and n above about 0.752 clamps to
  // 255.
  return static_cast<std::uint8_t>(std::lround(spread * 255));
}

lb::CellLandblock Landscape::terrain(std::uint16_t xxyy, bool has_objects) const {
  lb::CellLandblock cell;
  cell.id = std::uint32_t{xxyy} << 16 | 0xFFFF;
  cell.has_objects = has_objects ? 1 : 0;
  // xxyy 0x1234 starts at world vertex (144, 416); the 9 × 9 grid is stored column-major, i = 9c +
  // r.
  const std::uint32_t x0 = 8u * (xxyy >> 8), y0 = 8u * (xxyy & 0xFF);
  for (std::uint32_t c = 0; c < 9; ++c)
    for (std::uint32_t r = 0; r < 9; ++r) {
      const std::size_t i = 9 * c + r;
      cell.height[i] = height(x0 + c, y0 + r);
      cell.terrain[i] = static_cast<std::uint16_t>(mix(xxyy, static_cast<std::uint32_t>(i), 7, seed_));
    }
  return cell;
}

lb::LandblockInfo Landscape::static_objects(std::uint16_t xxyy) const {
  lb::LandblockInfo info;
  info.id = std::uint32_t{xxyy} << 16 | 0xFFFE;
  const std::uint32_t x0 = 8u * (xxyy >> 8), y0 = 8u * (xxyy & 0xFF);
  auto frame = [](float x, float y, float z, std::uint32_t turn) {
    lb::Frame f;
    f.origin = {x, y, z};
    const float a = static_cast<float>(turn % 8) * 0.25f * 3.14159265f;
    f.orientation = {std::cos(a), 0.0f, 0.0f, std::sin(a)};
    return f;
  };
  for (std::uint32_t k = 0; k < 2 + mix(xxyy, 1, 11, seed_) % 3; ++k) {
    const std::uint32_t h = mix(xxyy, k, 12, seed_);
    info.objects.push_back({0x01000000u + h % 9000, frame(static_cast<float>(h % 192), static_cast<float>(h / 192 % 192), 10.0f, h)});
  }
  for (std::uint32_t k = 0; k < 3; ++k) {
    const std::uint32_t h = mix(xxyy, k, 13, seed_);
    if (h % 4 != 0) continue;
    // Whole units inside the landblock, clear of its edges.
    const std::uint32_t ux = 12 + (h >> 8) % 168, uy = 12 + (h >> 16) % 168;
    // (u + 12) / 24 rounds a position to its nearest vertex: u = 12 gives 1 and u = 179 gives 7,
    // both inside the landblock.
    const std::uint8_t ground = height(x0 + (ux + 12) / 24, y0 + (uy + 12) / 24);
    if (ground < 56 || ground > 150) continue;
    lb::BuildInfo b;
    b.model_id = 0x01001000u + h % 64;
    b.frame = frame(static_cast<float>(ux), static_cast<float>(uy), 2.0f * ground, h);
    b.num_leaves = 1 + h % 4;
    lb::PortalInternal door;
    door.flags = 2;
    // Door cells count up from 0x100 in the order buildings are kept, one per building, which
    // matches num_cells below.
    door.other_cell_id = static_cast<std::uint16_t>(0x100 + info.buildings.size());
    door.other_portal_id = 0;
    door.stab_list = {door.other_cell_id};
    b.portals.push_back(door);
    info.buildings.push_back(std::move(b));
  }
  info.num_cells = static_cast<std::uint32_t>(info.buildings.size());
  return info;
}

}  // namespace qm_test
