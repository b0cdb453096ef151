// Record-level diffs: payload pairs written by the record builders, decoded and compared.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere_records/record_diff.hpp"
#include "quillmere_records/registry.hpp"
#include "records_builder.hpp"
#include "spell_builder.hpp"

namespace {

namespace rd = quillmere_records::record_diff;
namespace st = quillmere_records::spell_table;
using namespace quillmere_records::landblock;
using qm_test::RawWeenie;
using qm_test::RawWeenieTable;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

using quillmere_records::Family;

// Looks up the registry family, compares old payload a with new payload b, and renders the result
// as text lines.
Lines lines_of(Family family, const Bytes& a, const Bytes& b) {
  return rd::text_lines(quillmere_records::family(family).compare(a, b));
}

// The family diff --records decodes an entry as.
std::optional<Family> record_kind(std::uint32_t id, std::uint32_t type) {
  // A null pointer means no family claims this (id, type) pair; it becomes nullopt.
  const auto* f = quillmere_records::family_of_type(id, type);
  return f ? std::optional(f->family) : std::nullopt;
}

// When there is no newline, find returns npos and substr(0, npos) yields the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The type code 0x0E maps to SpellTable or Weenies depending on the ID, and the 0x3A5F… IDs split
// by type into Terrain and StaticObjects.
TEST(RecordKind, FollowsTheIdAndTypeCode) {
  EXPECT_EQ(record_kind(0x0E00000E, 0x0E), Family::SpellTable);
  EXPECT_EQ(record_kind(0x0E000003, 0x0E), Family::Weenies);
  EXPECT_EQ(record_kind(0x0E100001, 0x0E), Family::Weenies);
  EXPECT_EQ(record_kind(0x3A5FFFFF, 0xFE), Family::Terrain);
  EXPECT_EQ(record_kind(0x3A5FFFFE, 0xFF), Family::StaticObjects);
  EXPECT_EQ(record_kind(0x0E00000E, 0x00), std::nullopt);  // the ID alone decides nothing
  EXPECT_EQ(record_kind(0x06000001, 0x06), std::nullopt);
}

TEST(SpellTableDiff, SpellsAndSetsAddedRemovedAndEveryChangedFieldAsTheExportWritesIt) {
  qm_test::SpellTableBuilder a, b;
  auto bolt = qm_test::make_spell(3, "Flame Bolt I", "Burns.", 1, 7);
  auto ward = qm_test::make_spell(6, "Ward", "Protects.", 2, 7, 1);  // an enchantment
  auto gone = qm_test::make_spell(9, "Gone", "Removed.", 3, 7);
  a.add_spell(3, bolt).add_spell(6, ward).add_spell(9, gone);
  a.add_set(1, {qm_test::TierSpec(1, {3, 6})}).add_set(5, {qm_test::TierSpec(1, {9})});

  auto bolt2 = bolt;
  bolt2.name = "Flame Bolt II";
  bolt2.base_range_constant = 4.25f;
  bolt2.base_range_mod = 0.1f;
  bolt2.icon_id = 0x06001234;
  bolt2.raw_components[0] = 99;
  auto ward2 = ward;
  ward2.meta_spell_type = 7;  // now a portal summon: the extras change kind
  ward2.extras = st::PortalSummon{42};
  // A NaN range modifier is expected to print as null.
  ward2.base_range_mod = std::numeric_limits<float>::quiet_NaN();
  b.add_spell(3, bolt2).add_spell(6, ward2).add_spell(12, qm_test::make_spell(12, "New", "Added.", 1, 7));
  b.add_set(1, {qm_test::TierSpec(1, {3, 6, 12})}).add_set(7, {qm_test::TierSpec(2, {12})});

  // Ward's enchantment values come from make_spell, so the expected lines are built from them
  // instead of literals.
  const auto& e = std::get<st::Enchantment>(ward.extras);
  // Order: spells added, then removed, then each changed spell's fields in field order, then sets
  // added, removed and changed. Floats print as widened doubles at full precision, so 0.3f shows
  // as 0.30000001192092896. When ward's extras change kind, every enchantment field goes to null
  // and portal_lifetime comes from null.
  const Lines want = {
      "spell 12 added",
      "spell 9 removed",
      "spell 3 name: \"Flame Bolt I\" -> \"Flame Bolt II\"",
      fmt::format("spell 3 icon_id: {} -> {}", bolt.icon_id, 0x06001234),
      "spell 3 base_range_constant: 3.5 -> 4.25",
      "spell 3 base_range_mod: 0.30000001192092896 -> 0.10000000149011612",
      "spell 3 raw_components: [24,25,26,0,0,0,0,0] -> [99,25,26,0,0,0,0,0]",
      "spell 6 base_range_mod: 0.10000000149011612 -> null",
      "spell 6 meta_spell_type: 1 -> 7",
      fmt::format("spell 6 duration: {} -> null", e.duration),
      fmt::format("spell 6 degrade_modifier: {} -> null", e.degrade_modifier),
      fmt::format("spell 6 degrade_limit: {} -> null", e.degrade_limit),
      "spell 6 portal_lifetime: null -> 42",
      "spell set 7 added",
      "spell set 5 removed",
      "spell set 1 changed",
  };
  EXPECT_EQ(lines_of(Family::SpellTable, a.build(), b.build()), want);
  // The same table on both sides: the payloads differ only in bytes the decoder skips.
  EXPECT_EQ(lines_of(Family::SpellTable, a.build(), qm_test::SpellTableBuilder(a).skipped_bytes(7).build()),
            Lines{"no change in the decoded records"});
}

// name() and icon() fill strings key 1 and data_ids key 8; the expected lines below show both,
// with the icon 0x06000001 printed as 100663297.
RawWeenie lantern() {
  RawWeenie w;
  w.class_id = 2;
  w.weenie_type = 5;
  w.ints = {{25, 10}};
  w.bools = {{1, 1}};
  w.floats = {{1, 1.5}};
  w.name("Lantern").icon(0x06000001);
  return w;
}

TEST(WeenieDiff, TablesAddAndRemoveTemplatesAndChangePropertiesPerKeySet) {
  RawWeenie one;
  one.class_id = 1;
  RawWeenie three;
  three.class_id = 3;
  three.name("Three");
  // The table maps keys to templates; keys are what "added" and "removed" refer to.
  RawWeenieTable a{0x0E000003, {{1, one}, {2, lantern()}, {3, three}}};

  RawWeenie lamp = lantern();
  lamp.weenie_type = 6;
  lamp.ints = {{25, 20}, {26, -5}};
  lamp.int64s = {{1, -5000000000}};
  lamp.bools = {};
  lamp.floats = {{1, 2.0}};
  lamp.strings = {{1, "Lamp"}};
  // Emptying data_ids drops the icon entry that icon() set in lantern().
  lamp.data_ids = {};
  lamp.instance_ids = {{1, 7}};
  RawWeenieTable b{0x0E000003, {{2, lamp}, {3, three}, {4, one}}};

  // Each property map is compared key by key, as changed (old -> new), added or removed. Integral
  // floats keep their ".0".
  const Lines want = {
      "weenie 4 added",
      "weenie 1 removed",
      "weenie 2 weenie_type: 5 -> 6",
      "weenie 2 ints 25: 10 -> 20",
      "weenie 2 ints 26 added: -5",
      "weenie 2 int64s 1 added: -5000000000",
      "weenie 2 bools 1 removed: true",
      "weenie 2 floats 1: 1.5 -> 2.0",
      "weenie 2 strings 1: \"Lantern\" -> \"Lamp\"",
      "weenie 2 data_ids 8 removed: 100663297",
      "weenie 2 instance_ids 1 added: 7",
  };
  EXPECT_EQ(lines_of(Family::Weenies, qm_test::weenie_table_payload(a), qm_test::weenie_table_payload(b)), want);

  // The table's own ID; and bytes the decoder skips, which change nothing it reads.
  RawWeenieTable c = a;
  // The table ID prints in decimal: 0x0E000003 is 234881027.
  c.id = 0x0E000004;
  EXPECT_EQ(lines_of(Family::Weenies, qm_test::weenie_table_payload(a), qm_test::weenie_table_payload(c)),
            Lines{"table id: 234881027 -> 234881028"});
  c = a;
  // The unused field is written but not decoded, so changing it shows no difference.
  c.unused = 0xBEEF;
  EXPECT_EQ(lines_of(Family::Weenies, qm_test::weenie_table_payload(a), qm_test::weenie_table_payload(c)),
            Lines{"no change in the decoded records"});
}

// A standalone weenie yields lines without the "weenie N" prefix used for table entries.
TEST(WeenieDiff, AStandaloneWeenieComparesAsOneTemplate) {
  RawWeenie lamp = lantern();
  lamp.class_id = 31337;
  lamp.strings = {{1, "Lamp"}, {16, "Bright."}};
  lamp.floats = {{1, std::nan("")}};  // a float that is not finite is written as null
  const Lines want = {
      "class_id: 2 -> 31337",
      "floats 1: 1.5 -> null",
      "strings 1: \"Lantern\" -> \"Lamp\"",
      "strings 16 added: \"Bright.\"",
  };
  EXPECT_EQ(lines_of(Family::Weenies, qm_test::weenie_payload(lantern()), qm_test::weenie_payload(lamp)), want);
}

TEST(RecordDiff, ASideThatDoesNotDecodeIsNamedWithTheErrorsFirstLine) {
  const Bytes spells = qm_test::SpellTableBuilder().add_spell(3, qm_test::make_spell(3, "A", "B")).build();
  // The spell table is cut to its first 20 bytes.
  const Bytes cut_spells(spells.begin(), spells.begin() + 20);
  const Bytes table = qm_test::weenie_table_payload(RawWeenieTable{1, {{2, lantern()}}});
  // The weenie table loses its last 3 bytes.
  const Bytes cut_table(table.begin(), table.end() - 3);
  const Bytes cell = qm_test::cell_landblock_payload(CellLandblock{});
  const Bytes info = qm_test::landblock_info_payload(LandblockInfo{});
  const Bytes tiny = {1, 2, 3};

  // Only the first line of the decoder's error is used, so each report stays on one line.
  auto decoder_error = [](auto result) { return first_line(result.error().message()); };
  struct Case {
    Family kind;
    Bytes a, b;
    Lines want;
  };
  // A side that fails to decode gets one line naming old or new and the decoder's type. When both
  // fail, the old side is reported first.
  const std::vector<Case> cases = {
      {Family::SpellTable, spells, cut_spells,
       {"new side does not decode as SpellTable: " +
        first_line(st::SpellTable::decode(cut_spells).error().message())}},
      {Family::Weenies, cut_table, table,
       {"old side does not decode as WeenieTable: " + decoder_error(quillmere_records::weenie::WeenieTable::decode(cut_table))}},
      {Family::Terrain, tiny, tiny,
       {"old side does not decode as CellLandblock: " + decoder_error(CellLandblock::decode(tiny)),
        "new side does not decode as CellLandblock: " + decoder_error(CellLandblock::decode(tiny))}},
      {Family::StaticObjects, info, tiny,
       {"new side does not decode as LandblockInfo: " + decoder_error(LandblockInfo::decode(tiny))}},
      {Family::Terrain, cell, tiny,
       {"new side does not decode as CellLandblock: " + decoder_error(CellLandblock::decode(tiny))}},
  };
  for (const auto& c : cases) {
    const auto got = lines_of(c.kind, c.a, c.b);
    EXPECT_EQ(got, c.want);
    // Every reported line must be free of newlines.
    for (const auto& line : got) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

// Orientation is fixed, so frames built here differ only in origin.
Frame frame_at(float x, float y) {
  Frame f;
  f.origin = {x, y, 0.0f};
  f.orientation = {1.0f, 0.0f, 0.0f, 0.0f};
  return f;
}

// Differences are counted over all kGridVertices entries (81 in the expected output), not listed
// one by one.
TEST(LandblockDiff, TerrainCountsChangedHeightsAndTerrainValues) {
  CellLandblock a;
  a.id = 0x3A5FFFFF;
  a.has_objects = 1;
  for (std::size_t i = 0; i < kGridVertices; ++i) {
    a.height[i] = static_cast<std::uint8_t>(i);
    a.terrain[i] = static_cast<std::uint16_t>(i * 4);
  }
  CellLandblock b = a;
  b.has_objects = 0;
  // Three heights and one terrain value change.
  b.height[0] = 200;
  b.height[40] = 201;
  b.height[80] = 202;
  b.terrain[9] = 1;
  EXPECT_EQ(lines_of(Family::Terrain, qm_test::cell_landblock_payload(a), qm_test::cell_landblock_payload(b)),
            (Lines{"has_objects: 1 -> 0", "heights changed: 3 of 81", "terrain changed: 1 of 81"}));
}

// Objects and buildings compare as multisets. A holds 0x01000102 at (3,4) twice and b once, so one
// copy is removed. The moved inn counts as one removal plus one addition. In the restriction table
// one value changes and one entry is new, giving 2.
TEST(LandblockDiff, StaticObjectsAndBuildingsAddedAndRemovedCountingRepeats) {
  BuildInfo inn;
  inn.model_id = 0x01001234;
  inn.frame = frame_at(84.0f, 131.5f);
  inn.num_leaves = 3;
  BuildInfo tower;
  tower.model_id = 0x01005678;
  tower.frame = frame_at(0.0f, 0.0f);
  BuildInfo moved_inn = inn;
  moved_inn.frame = frame_at(84.0f, 132.0f);

  LandblockInfo a;
  a.id = 0x3A5FFFFE;
  a.num_cells = 12;
  a.objects = {{0x01000101, frame_at(1.0f, 2.0f)}, {0x01000102, frame_at(3.0f, 4.0f)}, {0x01000102, frame_at(3.0f, 4.0f)}};
  a.buildings = {inn, tower};
  a.pack_mask = LandblockInfo::kHasRestrictionTable;
  a.restriction_tables = RestrictionTable{{{0x3A5F0100u, 0x7000001Fu}, {0x3A5F0101u, 0x70000020u}}};
  LandblockInfo b = a;
  b.num_cells = 13;
  b.objects = {{0x01000102, frame_at(3.0f, 4.0f)}, {0x01000103, frame_at(1.5f, 2.0f)}};
  b.buildings = {tower, moved_inn};
  b.restriction_tables = RestrictionTable{{{0x3A5F0100u, 0x7000002Au}, {0x3A5F0101u, 0x70000020u}, {0x3A5F0102u, 1u}}};

  const Lines want = {
      "num_cells: 12 -> 13",
      "object added: 01000103 at Vector3 { x: 1.5, y: 2.0, z: 0.0 }",
      "object removed: 01000101 at Vector3 { x: 1.0, y: 2.0, z: 0.0 }",
      "object removed: 01000102 at Vector3 { x: 3.0, y: 4.0, z: 0.0 }",
      "building added: model 01001234 at Vector3 { x: 84.0, y: 132.0, z: 0.0 }",
      "building removed: model 01001234 at Vector3 { x: 84.0, y: 131.5, z: 0.0 }",
      "restriction table entries changed: 2",
  };
  EXPECT_EQ(lines_of(Family::StaticObjects, qm_test::landblock_info_payload(a), qm_test::landblock_info_payload(b)),
            want);
  // Reordered but equal lists change nothing.
  LandblockInfo c = a;
  // Reordering equal items changes nothing, because lists are compared without regard to order.
  std::swap(c.objects[0], c.objects[2]);
  std::swap(c.buildings[0], c.buildings[1]);
  EXPECT_EQ(lines_of(Family::StaticObjects, qm_test::landblock_info_payload(a), qm_test::landblock_info_payload(c)),
            Lines{"no change in the decoded records"});
}

}  // namespace
