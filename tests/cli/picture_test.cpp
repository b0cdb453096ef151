// landblock --png and map: the built tool writes pictures of fixture landblocks, PIL decodes them,
// and every pixel is compared with the fixture's heights placed by a plain painter's model.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "dat_builder.hpp"
#include "landscape.hpp"
#include "qma_builder.hpp"
#include "quillmere_render/height_map.hpp"
#include "records_builder.hpp"
#include "run_program.hpp"
#include "run_tool.hpp"
#include "sample_parts.hpp"

namespace {

namespace fs = std::filesystem;
namespace lb = quillmere_records::landblock;
using quillmere_render::height_colour;
using quillmere_render::Rgba;
using qm_test::run_program;
using qm_test::run_tool;
using qm_test::TempDir;
using Bytes = std::vector<std::uint8_t>;
using Heights = std::array<std::uint8_t, 81>;

struct Picture {
  std::string mode;  // "P" (indexed; pixels as RGBA) or "L"
  std::uint32_t width = 0, height = 0;
  Bytes pixels;
  Rgba rgba(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = 4 * (std::size_t{y} * width + x);
    return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
  }
};

// Debian's python3-pil serves the system interpreter, which a version manager's python3 on the
// PATH may hide.
const std::string& pil_python() {
  static const std::string exe = [] {
    for (const char* candidate : {"python3", "/usr/bin/python3"})
      if (run_program({candidate, "-c", "import PIL"}).status == 0) return std::string(candidate);
    return std::string("python3");
  }();
  return exe;
}

// Decoded by PIL, not by anything of ours.
Picture decode(const fs::path& png) {
  auto r = run_program({pil_python(), (fs::path(QM_SOURCE_DIR) / "tests/py/png_pixels.py").string(), png.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  Picture p;
  std::string format, hex;
  in >> format >> p.mode >> p.width >> p.height >> hex;
  EXPECT_EQ(format, "PNG");
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    p.pixels.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  EXPECT_EQ(p.pixels.size(), std::size_t{p.width} * p.height * (p.mode == "P" ? 4 : 1)) << p.mode;
  return p;
}

Heights heights_of(auto f) {
  Heights h{};
  for (std::uint32_t c = 0; c < 9; ++c)
    for (std::uint32_t r = 0; r < 9; ++r) h[9 * c + r] = static_cast<std::uint8_t>(f(c, r));
  return h;
}

lb::CellLandblock terrain(std::uint16_t xxyy, const Heights& h) {
  lb::CellLandblock cell;
  cell.id = std::uint32_t{xxyy} << 16 | 0xFFFF;
  cell.height = h;
  return cell;
}

lb::LandblockInfo buildings_at(std::uint16_t xxyy, const std::vector<std::pair<float, float>>& origins) {
  lb::LandblockInfo info;
  info.id = std::uint32_t{xxyy} << 16 | 0xFFFE;
  for (const auto& [x, y] : origins) {
    lb::BuildInfo b;
    b.model_id = 0x01000100;
    b.frame.origin = {x, y, 5.0f};
    info.buildings.push_back(b);
  }
  return info;
}

// The landblocks of a fixture, in ID order, and the vertex grid a painter makes of them: each
// landblock painted in turn over those before it, -1 where none is.
using Lands = std::map<std::uint16_t, Heights>;
struct Painted {
  std::uint32_t columns = 0, rows = 0;
  std::vector<int> grid;
  int at(std::uint32_t x, std::uint32_t y) const { return grid[std::size_t{y} * columns + x]; }
};
// `gaps` are landblocks that widen the picture without being drawn.
Painted paint(const Lands& lands, const std::vector<std::uint16_t>& gaps = {}) {
  int west = 255, east = 0, south = 255, north = 0;
  auto widen = [&](int xxyy) {
    west = std::min(west, xxyy >> 8), east = std::max(east, xxyy >> 8);
    south = std::min(south, xxyy & 0xFF), north = std::max(north, xxyy & 0xFF);
  };
  for (const auto& [xxyy, h] : lands) widen(xxyy);
  for (const auto xxyy : gaps) widen(xxyy);
  Painted p;
  p.columns = static_cast<std::uint32_t>(8 * (east - west + 1) + 1);
  p.rows = static_cast<std::uint32_t>(8 * (north - south + 1) + 1);
  p.grid.assign(std::size_t{p.columns} * p.rows, -1);
  for (const auto& [xxyy, h] : lands)
    for (int c = 0; c < 9; ++c)
      for (int r = 0; r < 9; ++r) {
        const int x = 8 * ((xxyy >> 8) - west) + c, y = 8 * (north - (xxyy & 0xFF)) + 8 - r;
        p.grid[static_cast<std::size_t>(y) * p.columns + static_cast<std::size_t>(x)] = h[static_cast<std::size_t>(9 * c + r)];
      }
  return p;
}

// Every pixel of a colour picture at `scale` against the painted grid; `except` pixels skipped.
void expect_colours(const Picture& pic, const Painted& painted, std::uint32_t scale,
                    const std::function<bool(std::uint32_t, std::uint32_t)>& except = {}) {
  ASSERT_EQ(pic.mode, "P");
  ASSERT_EQ(pic.width, painted.columns * scale);
  ASSERT_EQ(pic.height, painted.rows * scale);
  int wrong = 0;
  for (std::uint32_t y = 0; y < pic.height; ++y)
    for (std::uint32_t x = 0; x < pic.width; ++x) {
      if (except && except(x, y)) continue;
      const int h = painted.at(x / scale, y / scale);
      const Rgba want = h < 0 ? Rgba{0, 0, 0, 0} : height_colour(static_cast<std::uint8_t>(h));
      if (pic.rgba(x, y) != want && ++wrong <= 5) ADD_FAILURE() << "pixel " << x << "," << y << " height " << h;
    }
  EXPECT_EQ(wrong, 0);
}

void write_cell(const fs::path& path, const Lands& lands, const std::map<std::uint16_t, lb::LandblockInfo>& infos = {}) {
  qm_test::DatBuilder b(256, 2);
  for (const auto& [xxyy, h] : lands) b.add(std::uint32_t{xxyy} << 16 | 0xFFFF, qm_test::cell_landblock_payload(terrain(xxyy, h)));
  for (const auto& [xxyy, info] : infos) b.add(info.id, qm_test::landblock_info_payload(info), xxyy % 2 == 0);
  b.write(path);
}

// The decoders' frames name their source line; the tests need not.
std::string without_lines(const std::string& text) {
  return std::regex_replace(text, std::regex(R"( at libs/records/src/landblock/landblock\.cpp:[0-9]+\))"), ")");
}

// ---- landblock --png ----

// The picture's row r, column c shows the height printed in grid row r, column c.
TEST(LandblockPicture, RowsAndColumnsAsPrinted) {
  TempDir dir;
  // One high corner, north-east (entry 80), over ground that rises to the east and south.
  const Heights h = heights_of([](std::uint32_t c, std::uint32_t r) { return c == 8 && r == 8 ? 250 : 60 + 9 * c - 3 * r; });
  write_cell(dir / "cell.dat", {{0x1234, h}});
  auto plain = run_tool({"landblock", "cell.dat", "0x12340000"}, dir.path());
  auto r = run_tool({"landblock", "cell.dat", "0x12340000", "--png", "lb.png", "--scale", "3"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, plain.out + "\nWrote heightmap of 1234FFFF (27 by 27 pixels) to \"lb.png\"\n");
  std::vector<std::vector<int>> printed;
  std::istringstream text(plain.out.substr(plain.out.find("Heightmap (9x9):\n") + 17));
  for (std::string line; std::getline(text, line) && !line.empty();) {
    std::istringstream nums(line);
    printed.emplace_back(std::istream_iterator<int>(nums), std::istream_iterator<int>());
  }
  ASSERT_EQ(printed.size(), 9u);
  const auto pic = decode(dir / "lb.png");
  ASSERT_EQ(pic.mode, "P");
  ASSERT_EQ(pic.width, 27u);
  ASSERT_EQ(pic.height, 27u);
  for (std::uint32_t y = 0; y < 27; ++y)
    for (std::uint32_t x = 0; x < 27; ++x)
      ASSERT_EQ(pic.rgba(x, y), height_colour(static_cast<std::uint8_t>(printed[y / 3][x / 3]))) << x << "," << y;
  EXPECT_EQ(pic.rgba(26, 0), height_colour(250)) << "the high corner is the top right";

  // The default scale is 16 pixels a vertex.
  auto big = run_tool({"landblock", "cell.dat", "0x1234FFFF", "--png", "big.png"}, dir.path());
  EXPECT_TRUE(big.out.ends_with("(144 by 144 pixels) to \"big.png\"\n")) << big.out;
  EXPECT_EQ(decode(dir / "big.png").width, 144u);
}

// The picture is written only when the whole report succeeded, and never in part.
TEST(LandblockPicture, NoPictureWhenTheCommandFails) {
  TempDir dir;
  qm_test::DatBuilder b(256, 2);
  b.add(0x1234FFFF, qm_test::cell_landblock_payload(terrain(0x1234, Heights{})));
  b.add(0x1234FFFE, Bytes(10, 0xFF));  // static-object record too short
  b.add(0x2000FFFF, Bytes(100, 1));    // terrain record too short
  b.write(dir / "cell.dat");
  for (const char* id : {"0x12340000", "0x20000000", "0x30000000"}) {
    auto r = run_tool({"landblock", "cell.dat", id, "--png", "lb.png"}, dir.path());
    EXPECT_EQ(r.status, 1) << id;
    EXPECT_FALSE(fs::exists(dir / "lb.png")) << id;
  }
}

// A picture that cannot be written fails the command before its JSON report is printed: a command
// that fails writes nothing on standard output.
TEST(LandblockPicture, AFailedPictureLeavesNoJsonReport) {
  TempDir dir;
  qm_test::DatBuilder b(256, 2);
  b.add(0x1234FFFF, qm_test::cell_landblock_payload(terrain(0x1234, Heights{})));
  b.write(dir / "cell.dat");
  auto ok = run_tool({"landblock", "cell.dat", "0x12340000", "--json", "--png", "lb.png"}, dir.path());
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(ok.out.starts_with("{")) << ok.out;
  auto failed = run_tool({"landblock", "cell.dat", "0x12340000", "--json", "--png", "no/such/lb.png"}, dir.path());
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.starts_with("Error: ")) << failed.err;
}

// ---- map ----

// Three landblocks of a 2 by 2 rectangle; where neighbours disagree on a shared edge the one with
// the higher ID wins; the fourth, missing, is transparent.
Lands seam_fixture() {
  return {
      {0x1020, heights_of([](std::uint32_t c, std::uint32_t r) { return c == 8 ? 10 : 30 + 20 * r + c; })},
      {0x1021, heights_of([](std::uint32_t c, std::uint32_t r) { return r == 0 ? 240 : 100 + 10 * c + r; })},
      {0x1120, heights_of([](std::uint32_t c, std::uint32_t r) { return c == 0 ? 200 : 150 + 9 * r - c; })},
  };
}

TEST(MapCommand, PlacesLandblocksNorthUpWithSeamsAndGaps) {
  TempDir dir;
  const Lands lands = seam_fixture();
  write_cell(dir / "cell.dat", lands);
  const Painted painted = paint(lands);
  for (std::uint32_t scale : {1u, 2u, 5u}) {
    auto r = run_tool({"map", "cell.dat", "-o", "map.png", "--scale", std::to_string(scale)}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, fmt::format("Drew 3 landblocks and 0 buildings; left out 0\n"
                                 "Corners: north-west landblock 1021, south-east landblock 1120\n"
                                 "Wrote map of 2 by 2 landblocks ({0} by {0} pixels) to \"map.png\"\n",
                                 17 * scale));
    const auto pic = decode(dir / "map.png");
    expect_colours(pic, painted, scale);
    // The seams by name: 1020's east column is 1120's west one, 1020's north row 1021's south one.
    EXPECT_EQ(pic.rgba(8 * scale, 16 * scale), height_colour(200));
    EXPECT_EQ(pic.rgba(3 * scale, 8 * scale), height_colour(240));
    EXPECT_EQ(pic.rgba(12 * scale, 4 * scale).a, 0) << "1121 is missing";
  }
  // The default scale is 1: a pixel a vertex.
  auto r = run_tool({"map", "cell", "--output", "default.png"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  expect_colours(decode(dir / "default.png"), painted, 1);
}

TEST(MapCommand, GrayHoldsTheHeightBytes) {
  TempDir dir;
  const Lands lands = seam_fixture();
  write_cell(dir / "cell.dat", lands, {{0x1020, buildings_at(0x1020, {{96, 96}})}});
  auto r = run_tool({"map", "cell.dat", "-o", "gray.png", "--gray", "--scale", "2"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Drew 3 landblocks; left out 0\n"
                   "Corners: north-west landblock 1021, south-east landblock 1120\n"
                   "Wrote grayscale map of 2 by 2 landblocks (34 by 34 pixels) to \"gray.png\"\n");
  const auto pic = decode(dir / "gray.png");
  ASSERT_EQ(pic.mode, "L");
  const Painted painted = paint(lands);
  ASSERT_EQ(pic.width, 34u);
  for (std::uint32_t y = 0; y < pic.height; ++y)
    for (std::uint32_t x = 0; x < pic.width; ++x)
      ASSERT_EQ(pic.pixels[y * pic.width + x], std::max(painted.at(x / 2, y / 2), 0)) << x << "," << y;  // no dot
}

TEST(MapCommand, BuildingsAreDotsAtTheirOrigins) {
  TempDir dir;
  const auto flat = heights_of([](auto, auto) { return 100; });
  const Lands lands = {{0x0505, flat}, {0x0506, flat}, {0x0605, flat}};
  // Origins on vertices: (48, 120) is column 2, row 5 of 0505; (0, 0) its south-west corner, on
  // the picture's edge; 0606 has no terrain, so its building is not drawn; a nonsense origin
  // draws nothing.
  const std::map<std::uint16_t, lb::LandblockInfo> infos = {
      {0x0505, buildings_at(0x0505, {{48, 120}, {0, 0}})},
      {0x0605, buildings_at(0x0605, {{1e30f, -1e30f}})},
      {0x0606, buildings_at(0x0606, {{96, 96}})},
  };
  write_cell(dir / "cell.dat", lands, infos);
  const std::uint32_t scale = 4, radius = 2;
  auto r = run_tool({"map", "cell.dat", "-o", "map.png", "--scale", "4"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Drew 3 landblocks and 3 buildings; left out 0");
  const auto pic = decode(dir / "map.png");
  // Vertex (column, row from the top) of each drawn origin; the dot is centred in its square.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> vertices = {{2, 8 + 8 - 5}, {0, 16}};
  auto in_dot = [&](std::uint32_t x, std::uint32_t y) {
    for (const auto& [vx, vy] : vertices) {
      const std::uint32_t cx = vx * scale + scale / 2, cy = vy * scale + scale / 2;
      if (x + radius >= cx && x <= cx + radius && y + radius >= cy && y <= cy + radius) return true;
    }
    return false;
  };
  expect_colours(pic, paint(lands), scale, in_dot);
  int red = 0;
  for (std::uint32_t y = 0; y < pic.height; ++y)
    for (std::uint32_t x = 0; x < pic.width; ++x)
      if (in_dot(x, y)) {
        EXPECT_EQ(pic.rgba(x, y), quillmere_render::kBuildingColour) << x << "," << y;
        ++red;
      }
  EXPECT_EQ(red, 25 + 5 * 4) << "one whole dot, one cut by the picture's bottom edge";
}

// A landblock whose terrain or static-object record cannot be decoded is left out and named on
// standard error; the rest is drawn and the command ends with status 1. A terrain record left
// out still counts for the rectangle the picture covers, its area transparent.
TEST(MapCommand, DamagedLandblocksAreLeftOut) {
  TempDir dir;
  const Lands lands = seam_fixture();
  qm_test::DatBuilder b(256, 2);
  for (const auto& [xxyy, h] : lands) b.add(std::uint32_t{xxyy} << 16 | 0xFFFF, qm_test::cell_landblock_payload(terrain(xxyy, h)));
  b.add(0x1021FFFE, Bytes(10, 0));  // 1021: static objects cut short
  auto short_terrain = qm_test::cell_landblock_payload(terrain(0x2020, Heights{}));
  short_terrain.resize(250);
  b.add(0x2020FFFF, short_terrain);  // 2020: terrain one byte short
  b.write(dir / "cell.dat");
  qm_test::write_file(dir / "map.png", Bytes{1, 2, 3});
  auto r = run_tool({"map", "cell.dat", "-o", "map.png"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Drew 2 landblocks and 0 buildings; left out 2\n"
                   "Corners: north-west landblock 1021, south-east landblock 2020\n"
                   "Wrote map of 17 by 2 landblocks (137 by 17 pixels) to \"map.png\"\n");
  EXPECT_EQ(without_lines(r.err),
            "Left out landblock 1021: record 1021FFFE: Binary read error: failed to fill whole buffer "
            "(While parsing field 'num_objects' in LandblockInfo)\n"
            "Left out landblock 2020: record 2020FFFF: Binary read error: not enough bytes in reader "
            "(While parsing field 'height' in CellLandblock)\n"
            "Error: 2 of 4 landblocks left out of the map\n");
  Lands drawn = lands;
  drawn.erase(0x1021);
  expect_colours(decode(dir / "map.png"), paint(drawn, {0x1021, 0x2020}), 1);
}

// A container large enough to be read on several threads draws as one pass would: no landblock's
// static objects part from its terrain, and the landblocks left out are named in ID order.
TEST(MapCommand, LargeContainersDrawAsOnePass) {
  TempDir dir;
  const qm_test::Landscape land(5);
  Lands lands;
  const std::set<std::uint16_t> damaged = {0x0000, 0x2110, 0x4100, 0x413F};  // first, middle, last
  qm_test::DatBuilder b(256, 2);
  std::string err;
  for (std::uint16_t x = 0; x < 66; ++x)
    for (std::uint16_t y = 0; y < 64; ++y) {
      const auto xxyy = static_cast<std::uint16_t>(x << 8 | y);
      auto payload = qm_test::cell_landblock_payload(land.terrain(xxyy, false));
      if (damaged.contains(xxyy)) {
        payload.resize(100);
        err += fmt::format("Left out landblock {:04X}: record {:04X}FFFF: Binary read error: failed to fill whole buffer "
                           "(While parsing field 'terrain' in CellLandblock)\n", xxyy, xxyy);
      } else {
        lands[xxyy] = land.terrain(xxyy, false).height;
      }
      b.add(std::uint32_t{xxyy} << 16 | 0xFFFF, std::move(payload));
      // Every landblock but the first three has one building, so that a plain cut every 1024
      // records would fall inside a landblock.
      if (xxyy > 0x0002) b.add(std::uint32_t{xxyy} << 16 | 0xFFFE, qm_test::landblock_info_payload(buildings_at(xxyy, {{96, 96}})));
    }
  b.write(dir / "cell.dat");
  ASSERT_EQ(run_tool({"qma-pack", "cell.dat", "cell.qma"}, dir.path()).status, 0);
  for (const char* input : {"cell.dat", "cell.qma"}) {
    auto r = run_tool({"map", input, "-o", std::string(input) + ".png"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, fmt::format("Drew 4220 landblocks and 4218 buildings; left out 4\n"
                                 "Corners: north-west landblock 003F, south-east landblock 4100\n"
                                 "Wrote map of 66 by 64 landblocks (529 by 513 pixels) to \"{}.png\"\n", input));
    EXPECT_EQ(without_lines(r.err), err + "Error: 4 of 4224 landblocks left out of the map\n") << input;
  }
  EXPECT_EQ(qm_test::read_file(dir / "cell.qma.png"), qm_test::read_file(dir / "cell.dat.png"));
  auto r = run_tool({"map", "cell.dat", "-o", "gray.png", "--gray"}, dir.path());
  const auto pic = decode(dir / "gray.png");
  const Painted painted = paint(lands);
  ASSERT_EQ(pic.width, painted.columns);
  ASSERT_EQ(pic.height, painted.rows);
  for (std::uint32_t y = 0; y < pic.height; ++y)
    for (std::uint32_t x = 0; x < pic.width; ++x)
      ASSERT_EQ(pic.pixels[y * pic.width + x], std::max(painted.at(x, y), 0)) << x << "," << y;
}

// An archive draws as the database it was packed from; entries of another namespace or type
// never pass for landblocks.
TEST(MapCommand, ArchivesDrawAsTheirDatabase) {
  TempDir dir;
  const qm_test::Landscape land(7);
  Lands lands;
  std::map<std::uint16_t, lb::LandblockInfo> infos;
  for (std::uint16_t x = 0x30; x < 0x34; ++x)
    for (std::uint16_t y = 0x40; y < 0x43; ++y) {
      const auto xxyy = static_cast<std::uint16_t>(x << 8 | y);
      lands[xxyy] = land.terrain(xxyy, true).height;
      infos[xxyy] = buildings_at(xxyy, {{24.0f * x - 1100, 20.0f * y - 1200}});
    }
  write_cell(dir / "cell.dat", lands, infos);
  ASSERT_EQ(run_tool({"qma-pack", "cell.dat", "cell.qma", "-c"}, dir.path()).status, 0);
  qm_test::QmaArchiveBuilder two;
  for (const auto& [xxyy, info] : infos) {
    two.add("eor/cell", info.id, 0xFF, qm_test::landblock_info_payload(info));
    two.add("eor/cell", std::uint32_t{xxyy} << 16 | 0xFFFF, 0xFE, qm_test::cell_landblock_payload(terrain(xxyy, lands[xxyy])));
  }
  // A texture whose ID looks like terrain far away, and one typed as terrain with the wrong ID.
  two.add("eor/portal", 0x0600FFFF, 0x06, qm_test::cell_landblock_payload(terrain(0x0600, Heights{})));
  two.add("eor/portal", 0x7000FFFE, 0xFE, qm_test::cell_landblock_payload(terrain(0x7000, Heights{})));
  qm_test::write_file(dir / "two.qma", two.build());

  ASSERT_EQ(run_tool({"map", "cell.dat", "-o", "dat.png", "--scale", "3"}, dir.path()).status, 0);
  const auto want = qm_test::read_file(dir / "dat.png");
  const std::vector<std::vector<std::string>> runs = {
      {"map", "cell.qma", "-o", "out.png", "--scale", "3"},
      {"map", "two.qma", "-o", "out.png", "--scale", "3"},
      {"map", "two.qma", "-o", "out.png", "--scale", "3", "--namespace", "eor/cell"},
  };
  for (const auto& args : runs) {
    auto r = run_tool(args, dir.path());
    EXPECT_EQ(r.status, 0) << args[1] << r.err;
    EXPECT_EQ(r.out, "Drew 12 landblocks and 12 buildings; left out 0\n"
                     "Corners: north-west landblock 3042, south-east landblock 3340\n"
                     "Wrote map of 4 by 3 landblocks (99 by 75 pixels) to \"out.png\"\n");
    EXPECT_EQ(qm_test::read_file(dir / "out.png"), want) << args[1];
  }
}

// Nothing to draw, a picture too large, a target that cannot be written: status 1, and no file
// appears or changes.
TEST(MapCommand, FailuresWriteNothing) {
  TempDir dir;
  qm_test::DatBuilder portal(1024, 1);
  portal.add(0x0600FFFF, qm_test::cell_landblock_payload(terrain(0x0600, Heights{})));  // a texture by its ID
  portal.write(dir / "portal.dat");
  write_cell(dir / "corners.dat", {{0x0000, Heights{}}, {0xFEFE, Heights{}}});
  write_cell(dir / "cell.dat", seam_fixture());
  qm_test::DatBuilder broken(256, 2);
  broken.add(0x0101FFFF, Bytes(20, 0));
  broken.write(dir / "broken.dat");
  qm_test::write_file(dir / "keep.png", Bytes{9, 9});
  fs::create_directory(dir / "folder.png");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"map", "portal.dat", "-o", "keep.png"}, "Error: No terrain records in \"portal.dat\"\n"},
      {{"map", "broken.dat", "-o", "keep.png"},
       "Left out landblock 0101: record 0101FFFF: Binary read error: failed to fill whole buffer "
       "(While parsing field 'terrain' in CellLandblock)\n"
       "Error: No landblock of \"broken.dat\" could be drawn; 1 left out\n"},
      {{"map", "corners.dat", "-o", "keep.png", "--scale", "9"},
       "Error: A picture of 18369 by 18369 pixels is too large (at most 268435456 pixels, 65535 a side); "
       "choose a smaller scale\n"},
      {{"map", "corners.dat", "-o", "keep.png", "--scale", "64"},
       "Error: A picture of 130624 by 130624 pixels is too large (at most 268435456 pixels, 65535 a side); "
       "choose a smaller scale\n"},
      {{"map", "cell.dat", "-o", "no/such/folder/map.png"},
       "Error: Failed to write \"no/such/folder/map.png\"\n\nCaused by:\n    No such file or directory\n"},
      {{"map", "cell.dat", "-o", "folder.png"},
       "Error: Failed to write \"folder.png\"\n\nCaused by:\n    Is a directory\n"},
  };
  for (const auto& c : cases) {
    auto r = run_tool(c.args, dir.path());
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(without_lines(r.err), c.err);
  }
  EXPECT_EQ(qm_test::read_file(dir / "keep.png"), Bytes({9, 9}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"broken.dat", "cell.dat", "corners.dat", "folder.png", "keep.png", "portal.dat"}));
}

// A write that fails part way (the file-size limit) leaves neither the picture nor a temporary.
TEST(MapCommand, AWriteThatFailsPartWayLeavesNothing) {
  TempDir dir;
  const qm_test::Landscape land(3);
  Lands lands;
  for (std::uint16_t x = 0; x < 6; ++x)
    for (std::uint16_t y = 0; y < 6; ++y) lands[static_cast<std::uint16_t>(x << 8 | y)] = land.terrain(static_cast<std::uint16_t>(x << 8 | y), false).height;
  write_cell(dir / "cell.dat", lands);
  qm_test::write_file(dir / "keep.png", Bytes{9, 9});
  for (const char* target : {"map.png", "keep.png"}) {
    // The picture is some KiB long, over the 1 KiB (or 512-byte) limit.
    const std::string script = std::string("trap '' XFSZ; ulimit -f 1; cd \"$1\" && exec \"$2\" map cell.dat --scale 8 -o ") + target;
    auto r = run_program({"sh", "-c", script, "sh", dir.path().string(), fs::absolute(qm_test::tool_path()).string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, fmt::format("Error: Failed to write \"{}\"\n\nCaused by:\n    File too large\n", target));
  }
  EXPECT_EQ(qm_test::read_file(dir / "keep.png"), Bytes({9, 9}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cell.dat", "keep.png"}));
}

// The sample's world draws as a landscape: water, dry land, snow and buildings all show, from the
// database and from its archive alike.
TEST(MapCommand, SampleWorldIsALandscape) {
  TempDir dir;
  qm_sample::write_world(dir / "world.dat");
  ASSERT_EQ(run_tool({"qma-pack", "world.dat", "world.qma", "-c"}, dir.path()).status, 0);
  auto r = run_tool({"map", "world.dat", "-o", "world.png"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(fmt::format("Wrote map of {} by {} landblocks", qm_sample::kWorldWidth, qm_sample::kWorldHeight)),
            std::string::npos) << r.out;
  ASSERT_EQ(run_tool({"map", "world.qma", "-o", "archive.png"}, dir.path()).status, 0);
  EXPECT_EQ(qm_test::read_file(dir / "archive.png"), qm_test::read_file(dir / "world.png"));
  const auto pic = decode(dir / "world.png");
  bool water = false, land = false, snow = false, building = false;
  for (std::uint32_t y = 0; y < pic.height; ++y)
    for (std::uint32_t x = 0; x < pic.width; ++x) {
      const Rgba c = pic.rgba(x, y);
      ASSERT_EQ(c.a, 255) << "the region has no gaps";
      water |= c == height_colour(20);
      land |= c == height_colour(100);
      snow |= c == height_colour(240);
      building |= c == quillmere_render::kBuildingColour;
    }
  EXPECT_TRUE(water && land && snow && building) << water << land << snow << building;
}

TEST(MapCommand, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"map", "cell.dat"},                                        // no output
      {"map", "cell.dat", "-o", "m.png", "--scale", "0"},
      {"map", "cell.dat", "-o", "m.png", "--scale", "65"},
      {"map", "cell.dat", "-o", "m.png", "--scale", "x"},
      {"landblock", "cell.dat", "0x12340000", "--scale", "4"},   // a scale without a picture
      {"landblock", "cell.dat", "0x12340000", "--png", "a.png", "--scale", "0"},
  };
  for (const auto& args : cases) {
    auto r = run_tool(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
}

}  // namespace
