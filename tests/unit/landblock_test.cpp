/*
 * Checks the decoders of two landblock records against payloads made by the test builder: the
 * fixed-layout CellLandblock, and the variable LandblockInfo with its objects, buildings, portals
 * and optional restriction table. Whole payloads must round-trip. Payloads cut at chosen lengths
 * must fail with a BinRead error whose base text, and whose chain of field frames listed innermost
 * first, name exactly the field that ran out. Further cases pin down the padding after odd stab
 * lists, the pack-mask bit that decides the restriction table, cursor positions after failed
 * reads, and counts far larger than the data.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quillmere_records/landblock/landblock.hpp"
#include "records_builder.hpp"

namespace {

using namespace quillmere_records::landblock;
using quillmere_dat::ByteCursor;
using quillmere_dat::DatError;
using quillmere_dat::ReadError;
using qm_test::ByteWriter;
using Bytes = std::vector<std::uint8_t>;
using Frames = std::vector<std::string>;

// Builds the text of one frame as a read error records it, e.g. f("id", "Stab") gives "While
// parsing field 'id' in Stab".
std::string f(const std::string& field, const std::string& record) {
  return "While parsing field '" + field + "' in " + record;
}

// Keeps only each frame's message, in the order frames() yields them, so whole chains compare
// against Frames lists built with f.
Frames frame_messages(const ReadError& e) {
  Frames out;
  for (const auto& fr : e.frames()) out.push_back(fr.message);
  return out;
}

CellLandblock sample_cell() {
  CellLandblock c;
  c.id = 0x3A5FFFFF;
  c.has_objects = 1;
  // Every vertex gets its own terrain word and height, so a field decoded from the wrong offset
  // cannot match by chance: vertex 1 gets terrain 0x103, vertex 80 gets height 240.
  for (std::size_t i = 0; i < kGridVertices; ++i) {
    c.terrain[i] = static_cast<std::uint16_t>(0x100 * i + 3);
    c.height[i] = static_cast<std::uint8_t>(3 * i);
  }
  return c;
}

TEST(CellLandblock, DecodesTheFixedLayoutAndIgnoresTrailingBytes) {
  const CellLandblock want = sample_cell();
  Bytes payload = qm_test::cell_landblock_payload(want);
  ASSERT_EQ(payload.size(), CellLandblock::kSize);
  // Spot-check the layout independently of the builder: terrain word 1 at 10, height 80 at 250.
  EXPECT_EQ(payload[10] | payload[11] << 8, 0x103);
  EXPECT_EQ(payload[250], 240);
  auto got = CellLandblock::decode(payload);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);
  // Twenty extra bytes must not change the result: decode reads the fixed layout and does not
  // require the data to end there.
  payload.insert(payload.end(), 20, 0xEE);
  auto longer = CellLandblock::decode(payload);
  ASSERT_TRUE(longer);
  EXPECT_EQ(*longer, want);
}

TEST(CellLandblock, ShortPayloadsNameTheField) {
  const Bytes full = qm_test::cell_landblock_payload(sample_cell());
  struct Case {
    std::size_t size;
    std::string field;
    std::string base;
  };
  // The cases imply the layout: id at 0, has_objects at 4, terrain words from 8 up to 170 (81
  // words), then heights. Cuts up to terrain fail with the end-of-buffer text, cuts in the heights
  // with the reader's not-enough-bytes text. Each cut carries a single frame.
  const std::vector<Case> cases = {
      {0, "id", "failed to fill whole buffer"},
      {3, "id", "failed to fill whole buffer"},
      {4, "has_objects", "failed to fill whole buffer"},
      {7, "has_objects", "failed to fill whole buffer"},
      {8, "terrain", "failed to fill whole buffer"},
      {169, "terrain", "failed to fill whole buffer"},
      {170, "height", "not enough bytes in reader"},
      {250, "height", "not enough bytes in reader"},
  };
  for (const auto& c : cases) {
    auto r = CellLandblock::decode(std::span(full).first(c.size));
    ASSERT_FALSE(r) << c.size;
    EXPECT_EQ(r.error().kind(), DatError::Kind::BinRead);
    EXPECT_EQ(r.error().read_error().base_message(), c.base) << c.size;
    EXPECT_EQ(frame_messages(r.error().read_error()), Frames{f(c.field, "CellLandblock")}) << c.size;
    // The full message starts with the BinRead prefix followed by the base text.
    EXPECT_EQ(r.error().message().rfind("Binary read error: " + c.base, 0), 0u) << r.error().message();
  }
}

// One object, one building with an odd and an even portal, a restriction table of two pairs.
// Offsets: objects 12, num_buildings 44, building 48, portals 88 (16 bytes) and 104 (12 bytes),
// restriction table 116, end 136.
LandblockInfo full_info() {
  LandblockInfo info;
  info.id = 0x3A5FFFFE;
  info.num_cells = 12;
  info.objects.push_back({0x01000ABC, {{1.0f, 2.0f, 3.0f}, {0.5f, 0.25f, -0.25f, 1.0f}}});
  BuildInfo b;
  b.model_id = 0x01001234;
  b.frame = {{84.0f, -12.5f, 0.0f}, {1.0f, 0.0f, 0.0f, 0.0f}};
  b.num_leaves = 4;
  // Three stabs: 8 header bytes plus 6 of stabs plus 2 of padding make this portal's 16 bytes.
  b.portals.push_back({0x0003, 0x0100, 0x0002, {7, 8, 9}});
  // Two stabs need no padding: 8 plus 4 gives 12 bytes.
  b.portals.push_back({0x0001, 0x0101, 0x0000, {10, 11}});
  info.buildings.push_back(b);
  info.pack_mask = 0x0003;
  // Two-byte count and bucket size, then 8 bytes per pair: 4 plus 16 gives the 20 bytes from 116
  // to 136.
  info.restriction_tables = RestrictionTable{{{0x3A5F0100, 0x7000001}, {0x3A5F0101, 0x7000002}}};
  return info;
}

TEST(LandblockInfo, RoundTripsThroughTheBuilder) {
  const LandblockInfo want = full_info();
  const Bytes payload = qm_test::landblock_info_payload(want);
  // Matches the end offset traced above, so the builder wrote no byte more or less than that
  // layout.
  ASSERT_EQ(payload.size(), 136u);
  auto got = LandblockInfo::decode(payload);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);
  // Quaternions are stored w first.
  EXPECT_EQ(got->objects[0].frame.orientation.w, 0.5f);
  // The initializer's first value came back as w and its last as z, so the braces list w, x, y, z.
  EXPECT_EQ(got->objects[0].frame.orientation.z, 1.0f);
}

TEST(LandblockInfo, EveryCutReportsTheFramesInnermostFirst) {
  const Bytes full = qm_test::landblock_info_payload(full_info());
  const std::string LI = "LandblockInfo";
  const auto objects = f("objects", LI);
  const auto buildings = f("buildings", LI);
  const auto portals = f("portals", "BuildInfo");
  struct Case {
    std::size_t size;
    Frames frames;
  };
  // Traced offsets: a stab is 4 bytes of id, 12 of origin and 16 of quaternion, so the object ends
  // at 44. num_buildings (44) and pack_mask (46) are read before any building, hence one frame at
  // 45 and 47. In the building: model_id 48, origin 52, quaternion 64, num_leaves 80, num_portals
  // 84. The first portal's stabs lie at 96 to 102, the second's at 112 to 116. The table has count
  // at 116, _bucket_size at 118 and pairs from 120.
  const std::vector<Case> cases = {
      {0, {f("id", LI)}},
      {5, {f("num_cells", LI)}},
      {10, {f("num_objects", LI)}},
      {14, {f("id", "Stab"), objects}},
      {18, {f("x", "Vector3"), f("origin", "Frame"), f("frame", "Stab"), objects}},
      {22, {f("y", "Vector3"), f("origin", "Frame"), f("frame", "Stab"), objects}},
      {26, {f("z", "Vector3"), f("origin", "Frame"), f("frame", "Stab"), objects}},
      {30, {f("w", "Quaternion"), f("orientation", "Frame"), f("frame", "Stab"), objects}},
      {34, {f("x", "Quaternion"), f("orientation", "Frame"), f("frame", "Stab"), objects}},
      {38, {f("y", "Quaternion"), f("orientation", "Frame"), f("frame", "Stab"), objects}},
      {42, {f("z", "Quaternion"), f("orientation", "Frame"), f("frame", "Stab"), objects}},
      {45, {f("num_buildings", LI)}},
      {47, {f("pack_mask", LI)}},
      {50, {f("model_id", "BuildInfo"), buildings}},
      {58, {f("y", "Vector3"), f("origin", "Frame"), f("frame", "BuildInfo"), buildings}},
      {70, {f("x", "Quaternion"), f("orientation", "Frame"), f("frame", "BuildInfo"), buildings}},
      {82, {f("num_leaves", "BuildInfo"), buildings}},
      {86, {f("num_portals", "BuildInfo"), buildings}},
      {89, {f("flags", "PortalInternal"), portals, buildings}},
      {91, {f("other_cell_id", "PortalInternal"), portals, buildings}},
      {93, {f("other_portal_id", "PortalInternal"), portals, buildings}},
      {95, {f("num_stabs", "PortalInternal"), portals, buildings}},
      {99, {f("stab_list", "PortalInternal"), portals, buildings}},
      // The padding of the odd list is skipped, not read: the next portal is what fails.
      {102, {f("flags", "PortalInternal"), portals, buildings}},
      {103, {f("flags", "PortalInternal"), portals, buildings}},
      {113, {f("stab_list", "PortalInternal"), portals, buildings}},
      {117, {f("count", "RestrictionTable"), f("restriction_tables", LI)}},
      {119, {f("_bucket_size", "RestrictionTable"), f("restriction_tables", LI)}},
      {125, {f("tables", "RestrictionTable"), f("restriction_tables", LI)}},
      {135, {f("tables", "RestrictionTable"), f("restriction_tables", LI)}},
  };
  for (const auto& c : cases) {
    auto r = LandblockInfo::decode(std::span(full).first(c.size));
    ASSERT_FALSE(r) << c.size;
    EXPECT_EQ(r.error().kind(), DatError::Kind::BinRead);
    // Every cut, however deep, ends in the same base text; only the frames tell where.
    EXPECT_EQ(r.error().read_error().base_message(), "failed to fill whole buffer") << c.size;
    EXPECT_EQ(frame_messages(r.error().read_error()), c.frames) << c.size;
  }
}

TEST(LandblockInfo, FramesPointIntoTheLandblockModule) {
  const Bytes full = qm_test::landblock_info_payload(full_info());
  // Cut at 99, inside the first portal's stab list, so three frames nest: stab_list, portals,
  // buildings.
  auto r = LandblockInfo::decode(std::span(full).first(99));
  ASSERT_FALSE(r);
  const auto& frames = r.error().read_error().frames();
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& fr : frames) {
    // Every frame records the source file of the decoder that failed and a nonzero line in it.
    EXPECT_EQ(fr.file, "libs/records/src/landblock/landblock.cpp");
    EXPECT_GT(fr.line, 0u);
  }
  // The message names the base failure and all three frames in order.
  const std::string msg = r.error().message();
  EXPECT_EQ(msg.rfind("Binary read error: failed to fill whole buffer", 0), 0u) << msg;
  const auto a = msg.find(f("stab_list", "PortalInternal"));
  const auto b = msg.find(f("portals", "BuildInfo"));
  const auto c = msg.find(f("buildings", "LandblockInfo"));
  EXPECT_TRUE(a != std::string::npos && a < b && b < c && c != std::string::npos) << msg;
}

TEST(LandblockInfo, RecordReadersPutTheCursorBack) {
  const Bytes full = qm_test::landblock_info_payload(full_info());
  const auto cut = std::span(full).first(99);
  ByteCursor c(cut);
  // A failed read restores the cursor to where it began rather than leaving it inside the record.
  EXPECT_FALSE(LandblockInfo::read(c));
  EXPECT_EQ(c.position(), 0u);
  // Starting mid-span at 88, the restore goes back to 88, not to zero.
  ByteCursor p(cut, 88);  // the first portal
  EXPECT_FALSE(PortalInternal::read(p));
  EXPECT_EQ(p.position(), 88u);
  ByteCursor s{std::span(full).first(40), 12};  // the stab, cut inside its quaternion
  EXPECT_FALSE(Stab::read(s));
  EXPECT_EQ(s.position(), 12u);
}

TEST(LandblockInfo, EmptyRecordIsSixteenBytes) {
  ByteWriter w;
  // id, num_cells and num_objects are 4 bytes each; num_buildings and pack_mask are 2 each: 16
  // bytes, with pack_mask zero so no table follows.
  w.u32(0x12340000).u32(0).u32(0).u16(0).u16(0);
  const Bytes b = w.take();
  auto r = LandblockInfo::decode(b);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, 0x12340000u);
  EXPECT_TRUE(r->objects.empty());
  EXPECT_TRUE(r->buildings.empty());
  EXPECT_FALSE(r->restriction_tables);
  // Each shorter prefix fails, so no field of the empty record may be left out, even one holding
  // zero.
  for (std::size_t n = 0; n < b.size(); ++n) EXPECT_FALSE(LandblockInfo::decode(std::span(b).first(n))) << n;
}

TEST(LandblockInfo, PackMaskBitZeroAloneDecidesTheRestrictionTable) {
  ByteWriter w;
  // pack_mask 1 requires a table, and nothing follows, so the read fails at its count.
  w.u32(1).u32(0).u32(0).u16(0).u16(1);
  auto missing = LandblockInfo::decode(w.bytes());
  ASSERT_FALSE(missing);
  EXPECT_EQ(frame_messages(missing.error().read_error()),
            (Frames{f("count", "RestrictionTable"), f("restriction_tables", "LandblockInfo")}));

  ByteWriter bit1;
  // pack_mask 2 leaves bit 0 clear, so the table bytes written after it are not read and count
  // only as trailing data.
  bit1.u32(1).u32(0).u32(0).u16(0).u16(2);
  qm_test::write_restriction_table(bit1, {{1, 2}});
  auto skipped = LandblockInfo::decode(bit1.bytes());
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_FALSE(skipped->restriction_tables);
  EXPECT_EQ(skipped->pack_mask, 2u);

  ByteWriter empty_table;
  // 0xFFFF sets bit 0 along with all others; an empty table is still present, just with no
  // entries.
  empty_table.u32(1).u32(0).u32(0).u16(0).u16(0xFFFF);
  qm_test::write_restriction_table(empty_table, {}, 7);
  auto present = LandblockInfo::decode(empty_table.bytes());
  ASSERT_TRUE(present) << present.error().message();
  ASSERT_TRUE(present->restriction_tables);
  EXPECT_TRUE(present->restriction_tables->tables.empty());
}

TEST(PortalInternal, OddStabCountsArePadded) {
  for (std::uint16_t n = 0; n <= 4; ++n) {
    ByteWriter w;
    w.u16(1).u16(2).u16(3).u16(n);
    for (std::uint16_t i = 0; i < n; ++i) w.u16(static_cast<std::uint16_t>(100 + i));
    // The padding's value is never checked; 0xEEEE only makes it visible.
    if (n % 2) w.u16(0xEEEE);
    const std::size_t size = w.size();
    // For n = 3: 8 header bytes plus 6 of stabs plus 2 of padding gives 16.
    EXPECT_EQ(size, 8u + 2u * n + (n % 2 ? 2u : 0u));
    // The trailing word proves the reader stops right after the padding instead of reading on.
    w.u32(0xFFFFFFFF);  // whatever follows
    const Bytes b = w.take();
    ByteCursor c(b);
    auto p = PortalInternal::read(c);
    ASSERT_TRUE(p) << n;
    EXPECT_EQ(c.position(), size) << n;
    ASSERT_EQ(p->stab_list.size(), n);
    for (std::uint16_t i = 0; i < n; ++i) EXPECT_EQ(p->stab_list[i], 100 + i);
  }
}

TEST(PortalInternal, MissingPaddingAtTheVeryEndIsNoError) {
  LandblockInfo info;
  BuildInfo b;
  b.portals.push_back({0, 0, 0, {5}});
  info.buildings.push_back(b);
  Bytes payload = qm_test::landblock_info_payload(info);
  // With one stab the last portal is padded; dropping those two bytes leaves the skip running past
  // the end, which decode accepts.
  payload.resize(payload.size() - 2);  // the padding of the last portal
  auto r = LandblockInfo::decode(payload);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->buildings.size(), 1u);
  EXPECT_EQ(r->buildings[0].portals[0].stab_list, std::vector<std::uint16_t>{5});
  // A skip past the end followed by a read fails on that read.
  ByteWriter w;
  // One stab and no padding: 10 bytes, yet the cursor ends at 12 after the skip, and the next read
  // from there fails.
  w.u16(0).u16(0).u16(0).u16(1).u16(9);
  ByteCursor c(w.bytes());
  ASSERT_TRUE(PortalInternal::read(c));
  EXPECT_EQ(c.position(), 12u);
  EXPECT_FALSE(PortalInternal::read(c));
}

TEST(RestrictionTable, RepeatedKeyKeepsTheSecondValue) {
  ByteWriter w;
  qm_test::write_restriction_table(w, {{0x10, 1}, {0x10, 2}});
  ByteCursor c(w.bytes());
  auto t = RestrictionTable::read(c);
  ASSERT_TRUE(t);
  // The second pair overwrites the first, leaving one entry.
  ASSERT_EQ(t->tables.size(), 1u);
  EXPECT_EQ(t->tables.at(0x10), 2u);
  // 4 header bytes plus two 8-byte pairs, repeated key or not.
  EXPECT_EQ(c.position(), 20u);
}

// Counts far beyond the data fail at the end of the data, without reserving for the count.
TEST(LandblockInfo, HugeCountsFailAtTheEndOfTheData) {
  ByteWriter objects;
  // One 32-byte stab fits in the 40 bytes; the second runs out after 8, under the objects frame.
  objects.u32(1).u32(0).u32(0xFFFFFFFF).fill(40);
  auto r1 = LandblockInfo::decode(objects.bytes());
  ASSERT_FALSE(r1);
  EXPECT_EQ(frame_messages(r1.error().read_error()).back(), f("objects", "LandblockInfo"));

  ByteWriter portals;
  portals.u32(1).u32(0).u32(0).u16(1).u16(0);
  // After model_id and a 28-byte frame come num_leaves 0 and a huge num_portals. Each empty portal
  // takes 8 bytes, so the 32 bytes hold four, and the fifth fails at its flags.
  portals.u32(7).fill(28).u32(0).u32(0xFFFFFFFF).fill(32);  // four empty portals, then a cut
  auto r2 = LandblockInfo::decode(portals.bytes());
  ASSERT_FALSE(r2);
  EXPECT_EQ(frame_messages(r2.error().read_error()),
            (Frames{f("flags", "PortalInternal"), f("portals", "BuildInfo"), f("buildings", "LandblockInfo")}));

  ByteWriter buildings;
  // Ten bytes hold the first building's model_id but not its frame.
  buildings.u32(1).u32(0).u32(0).u16(0xFFFF).u16(0).fill(10);
  EXPECT_FALSE(LandblockInfo::decode(buildings.bytes()));

  ByteWriter pairs;
  // Twenty bytes hold two 8-byte pairs; the third fails. Read directly, the error has only the
  // table's own frame.
  pairs.u16(0xFFFF).u16(0).fill(20);
  ByteCursor c(pairs.bytes());
  auto r3 = RestrictionTable::read(c);
  ASSERT_FALSE(r3);
  EXPECT_EQ(frame_messages(r3.error()), Frames{f("tables", "RestrictionTable")});
}

}  // namespace
