// The record registry: which family an entry's ID and type code name, and each family's decoder,
// value form and record diff run through the registration on payloads the builders write.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillmere_common/json.hpp"
#include "quillmere_records/registry.hpp"
#include "records_builder.hpp"
#include "spell_builder.hpp"

namespace {

using quillmere_records::Family;
using quillmere_records::family;
using quillmere_records::family_of;
using quillmere_records::family_of_type;
using quillmere_records::record_diff::text_lines;
using qm_test::RawWeenie;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

std::optional<Family> found(const quillmere_records::RecordFamily* f) {
  return f ? std::optional(f->family) : std::nullopt;
}

TEST(RecordRegistry, TheTypeCodeAndTheIdNameTheFamily) {
  struct Case {
    std::uint32_t id, type;
    std::optional<Family> family;       // family_of: type code and ID rule
    std::optional<Family> by_type;      // family_of_type: what diff --records decodes
  };
  const std::vector<Case> cases = {
      {0x0E00000E, 0x0E, Family::SpellTable, Family::SpellTable},
      {0x0E000003, 0x0E, Family::Weenies, Family::Weenies},
      {0x0E100001, 0x0E, Family::Weenies, Family::Weenies},
      {0x3A5FFFFF, 0x0E, Family::Weenies, Family::Weenies},  // type 0E takes any other ID
      {0x3A5FFFFF, 0xFE, Family::Terrain, Family::Terrain},
      {0x3A5FFFFE, 0xFF, Family::StaticObjects, Family::StaticObjects},
      // A landblock record whose ID's low half is not its type's: no landblock to the map.
      {0x3A5FFFFE, 0xFE, std::nullopt, Family::Terrain},
      {0x3A5FFFFF, 0xFF, std::nullopt, Family::StaticObjects},
      {0x00000005, 0xFE, std::nullopt, Family::Terrain},
      {0x0E00000E, 0x00, std::nullopt, std::nullopt},  // the ID alone decides nothing
      {0x06000001, 0x06, std::nullopt, std::nullopt},
      {0x3A5F0100, 0xFD, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(found(family_of(c.id, c.type)), c.family) << std::hex << c.id << " " << c.type;
    EXPECT_EQ(found(family_of_type(c.id, c.type)), c.by_type) << std::hex << c.id << " " << c.type;
  }
  for (const auto f : {Family::SpellTable, Family::Weenies, Family::Terrain, Family::StaticObjects})
    EXPECT_EQ(family(f).family, f);
}

std::string compact(const quillmere_common::json::Value& v) {
  std::string out;
  quillmere_common::json::JsonWriter w(out, quillmere_common::json::JsonWriter::Style::Compact);
  write_value(w, v);
  return out;
}

RawWeenie lantern() {
  RawWeenie w;
  w.class_id = 2;
  w.weenie_type = 5;
  w.ints = {{25, 10}};
  w.name("Lantern").icon(0x06000001);
  return w;
}

quillmere_records::landblock::CellLandblock terrain(std::uint8_t first_height) {
  quillmere_records::landblock::CellLandblock c;
  c.id = 0x3A5FFFFF;
  c.has_objects = 1;
  c.height[0] = first_height;
  c.height[80] = 7;
  return c;
}

quillmere_records::landblock::LandblockInfo static_objects(std::uint32_t num_cells) {
  quillmere_records::landblock::LandblockInfo info;
  info.id = 0x3A5FFFFE;
  info.num_cells = num_cells;
  info.objects.push_back({0x01000ABC, {{1.0f, 2.0f, 3.0f}, {1.0f, 0.0f, 0.0f, 0.0f}}});
  return info;
}

// Each family decodes a payload into its value, finds nothing changed against itself and the one
// change a second payload makes; all through the registration alone.
TEST(RecordRegistry, EachFamilyDecodesValuesAndDiffsThroughItsRegistration) {
  RawWeenie lamp = lantern();
  lamp.weenie_type = 6;
  struct Case {
    Family family;
    Bytes old_payload, new_payload;
    std::string value_part;  // in the compact JSON of the old payload's value
    Lines changes;
    Lines unchanged = {"no change in the decoded records"};  // the old payload against itself
  };
  const std::vector<Case> cases = {
      {Family::SpellTable,
       qm_test::SpellTableBuilder().add_spell(1, qm_test::make_spell(1, "Bolt", "Zap", 1, 7)).build(),
       qm_test::SpellTableBuilder().add_spell(1, qm_test::make_spell(1, "Arc", "Zap", 1, 7)).build(),
       R"({"fileId":234881038,"fields":["name","description","school","category",)"
       R"("bitfield","base_mana","base_range_constant","base_range_mod","power","raw_components","mana_mod",)"
       R"("formula_version"],"spells":{"1":{"name":"Bolt","description":"Zap","school":1,"category":7,)",
       {R"(spell 1 name: "Bolt" -> "Arc")"}},
      {Family::Weenies, qm_test::weenie_table_payload({0x0E000003, {{5, lantern()}}}),
       qm_test::weenie_table_payload({0x0E000003, {{5, lamp}}}),
       R"({"id":234881027,"id_hex":"0E000003","weenies":{"5":{"class_id":2,"class_id_hex":"00000002",)"
       R"("weenie_type":5,"name":"Lantern","icon_id":100663297,"icon_id_hex":"06000001","properties":)"
       R"({"int":{"25":10},"int64":{},"bool":{},"float":{},"string":{"1":"Lantern"},"data_id":{"8":100663297},)"
       R"("instance_id":{}}}}})",
       {"weenie 5 weenie_type: 5 -> 6"}},
      {Family::Weenies, qm_test::weenie_payload(lantern()), qm_test::weenie_payload(lamp),
       R"({"class_id":2,"class_id_hex":"00000002","weenie_type":5,"name":"Lantern",)", {"weenie_type: 5 -> 6"}},
      {Family::Terrain, qm_test::cell_landblock_payload(terrain(0)), qm_test::cell_landblock_payload(terrain(9)),
       R"({"id":979369983,"id_hex":"3A5FFFFF","has_objects":true,"terrain":[0,)",
       {"heights changed: 1 of 81", "terrain changed: 0 of 81"},
       {"heights changed: 0 of 81", "terrain changed: 0 of 81"}},
      {Family::StaticObjects, qm_test::landblock_info_payload(static_objects(12)),
       qm_test::landblock_info_payload(static_objects(13)),
       R"({"id":979369982,"id_hex":"3A5FFFFE","num_cells":12,"objects":[{"id":16779964,"id_hex":"01000ABC",)"
       R"("origin":{"x":1.0,"y":2.0,"z":3.0}}],"buildings":[]})",
       {"num_cells: 12 -> 13"}},
  };
  for (const auto& c : cases) {
    const auto& f = family(c.family);
    SCOPED_TRACE(std::string(f.record));
    auto old_value = f.value(c.old_payload);
    auto new_value = f.value(c.new_payload);
    ASSERT_TRUE(old_value) << old_value.error().message();
    ASSERT_TRUE(new_value) << new_value.error().message();
    EXPECT_NE(compact(*old_value).find(c.value_part), std::string::npos) << compact(*old_value);
    EXPECT_NE(*old_value, *new_value);
    EXPECT_EQ(text_lines(f.compare(c.old_payload, c.old_payload)), c.unchanged);
    EXPECT_EQ(text_lines(f.compare(c.old_payload, c.new_payload)), c.changes);
  }
}

// A payload no family decodes fails its value and both sides of its diff under the record name
// the registration carries.
TEST(RecordRegistry, AFailedDecodeNamesTheRegisteredRecord) {
  const Bytes tiny = {1, 2, 3};
  for (const auto& f : quillmere_records::kRecordFamilies) {
    SCOPED_TRACE(std::string(f.record));
    auto value = f.value(tiny);
    ASSERT_FALSE(value);
    const auto changes = f.compare(tiny, tiny);
    ASSERT_EQ(changes.failures.size(), 2u);
    EXPECT_EQ(changes.failures[0].record, f.record);
    EXPECT_EQ(changes.failures[0].message, quillmere_records::record_diff::first_line(value.error()));
  }
}

}  // namespace
