// The spell export and its JSON document.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "quillmere_records/spell_table/spell_export.hpp"
#include "run_tool.hpp"
#include "spell_builder.hpp"
#include "spell_json_check.hpp"

namespace {

namespace st = quillmere_records::spell_table;
using namespace quillmere_records::spell_export;
using quillmere_common::json::append_json_string;
using quillmere_common::json::format_json_double;
using quillmere_common::json::Value;
using qm_test::make_spell;

// Reinterprets the char8_t bytes of a UTF-8 literal as a std::string, since in C++20 u8 literals
// no longer convert to const char*.
std::string u8(const char8_t* s) { return std::string(reinterpret_cast<const char*>(s)); }

std::vector<std::string> keys_of(const std::vector<SpellField>& fields) {
  std::vector<std::string> out;
  // Maps fields to their document keys in order, so field lists can be compared as strings.
  for (auto f : fields) out.emplace_back(document_key(f));
  return out;
}

st::SpellTable sample_table() {
  st::SpellTable t;
  // Seven spells, inserted out of id order. The fourth argument of make_spell is the school number
  // and the fifth the category, as the filter test shows. Schools 0 and 6 lie outside the five
  // named schools, which are numbered 1 to 5.
  t.id = 0x0E00000E;
  // A description with a quote and a newline, so the JSON escapes are exercised.
  t.spells[10] = make_spell(10, "Flame Bolt", "Shoots a \"bolt\"\nof fire.", 1, 7);
  t.spells[2] = make_spell(2, u8(u8"Caf\u00E9"), "Heals", 2, 7);
  t.spells[300] = make_spell(300, "Blink", "Moves you", 2, 9);
  t.spells[44] = make_spell(44, "Ward", "Protects", 3, 7);
  t.spells[45] = make_spell(45, "Drain", "Drains", 5, 9);
  t.spells[46] = make_spell(46, "Odd", "School zero", 0, 9);
  t.spells[47] = make_spell(47, "Odder", "School six", 6, 1);
  return t;
}

// Checks a document with Python's json module against expectations computed from the table.
void python_check(const std::string& doc, const st::SpellTable& table, const SpellExportRequest& req) {
  qm_test::ExpectedExport sel;
  // Expectations come from the request itself: the resolved field keys, the school filters turned
  // into 1-based school numbers (enum value + 1, as school_number shows), and the categories as
  // given.
  sel.field_keys = keys_of(req.resolved_fields());
  for (auto s : req.schools) sel.school_numbers.push_back(static_cast<std::uint32_t>(s) + 1);
  sel.categories = req.categories;
  // The document is written without a final line feed, so one is added before Python reads it.
  auto r = qm_test::check_spell_document(doc + "\n", qm_test::export_expectations(table, sel));
  // When python3 cannot run, a note is printed and the check passes silently; the C++ assertions
  // elsewhere still hold the test.
  if (!r.ran) {
    std::printf("note: python3 is not installed; the JSON check with Python's json module is skipped\n");
    return;
  }
  EXPECT_EQ(r.status, 0) << r.output << "\n--- document ---\n" << doc;
  // The checker's whole output on success is exactly "ok\n"; any other text is shown together with
  // the document.
  EXPECT_EQ(r.output, "ok\n");
}

// ---- names ----

TEST(SpellExportNames, FieldsSchoolsPresets) {
  // Index i in both arrays matches enum value i. CLI names use hyphens where document keys use
  // underscores.
  const char* cli[] = {"name", "description", "school", "category", "bitfield", "base-mana", "base-range-constant",
                       "base-range-mod", "power", "raw-components", "mana-mod", "formula-version"};
  const char* keys[] = {"name", "description", "school", "category", "bitfield", "base_mana", "base_range_constant",
                        "base_range_mod", "power", "raw_components", "mana_mod", "formula_version"};
  ASSERT_EQ(all_spell_fields().size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    const auto f = all_spell_fields()[i];
    EXPECT_EQ(static_cast<std::size_t>(f), i);
    EXPECT_EQ(cli_name(f), cli[i]);
    EXPECT_EQ(document_key(f), keys[i]);
    EXPECT_EQ(parse_spell_field(cli[i]), f);
  }
  // parse_spell_field accepts only the CLI spelling, so the underscore key is refused.
  EXPECT_FALSE(parse_spell_field("base_mana"));
  EXPECT_FALSE(parse_spell_field("colour"));
  EXPECT_FALSE(parse_spell_field(""));

  // The school names in school-number order, 1 to 5.
  const char* schools[] = {"war", "life", "item", "creature", "void"};
  for (std::uint32_t i = 0; i < 5; ++i) {
    auto s = parse_spell_school(schools[i]);
    ASSERT_TRUE(s);
    EXPECT_EQ(cli_name(*s), schools[i]);
    EXPECT_EQ(school_number(*s), i + 1);
  }
  EXPECT_FALSE(parse_spell_school("fire"));
  // School names are case-sensitive.
  EXPECT_FALSE(parse_spell_school("War"));

  EXPECT_EQ(parse_spell_preset("base"), SpellPreset::Base);
  EXPECT_EQ(parse_spell_preset("minimal"), SpellPreset::Minimal);
  EXPECT_FALSE(parse_spell_preset("max"));
  EXPECT_EQ(cli_name(SpellPreset::Minimal), "minimal");
  EXPECT_EQ(preset_fields(SpellPreset::Base).size(), 12u);
  // Minimal drops base_mana, raw_components, mana_mod and formula_version from the twelve, keeping
  // the others in enum order.
  EXPECT_EQ(keys_of({preset_fields(SpellPreset::Minimal).begin(), preset_fields(SpellPreset::Minimal).end()}),
            (std::vector<std::string>{"name", "description", "school", "category", "bitfield", "base_range_constant",
                                      "base_range_mod", "power"}));
}

// ---- resolved fields ----

TEST(SpellExportRequest, ResolvedFields) {
  SpellExportRequest r;
  // A default request uses the Base preset, which resolves to all twelve fields in enum order.
  EXPECT_EQ(r.preset, SpellPreset::Base);
  EXPECT_EQ(r.resolved_fields(), std::vector<SpellField>(all_spell_fields().begin(), all_spell_fields().end()));
  r.preset = SpellPreset::Minimal;
  EXPECT_EQ(r.resolved_fields().size(), 8u);
  // Explicit fields override the preset, and a repeated field is kept only at its first position.
  r.fields = {SpellField::Name, SpellField::School, SpellField::Name};
  EXPECT_EQ(r.resolved_fields(), (std::vector<SpellField>{SpellField::Name, SpellField::School}));
  r.preset = SpellPreset::Base;
  // Once fields are set, changing the preset has no effect.
  EXPECT_EQ(r.resolved_fields(), (std::vector<SpellField>{SpellField::Name, SpellField::School}));
  r.fields = {SpellField::Power, SpellField::ManaMod, SpellField::Power, SpellField::Name, SpellField::ManaMod};
  // Power, ManaMod, Power, Name, ManaMod resolves to Power, ManaMod, Name: first occurrences in
  // their original order.
  EXPECT_EQ(r.resolved_fields(), (std::vector<SpellField>{SpellField::Power, SpellField::ManaMod, SpellField::Name}));
}

// ---- export ----

std::vector<std::uint32_t> ids_of(const SpellExportFile& f) {
  std::vector<std::uint32_t> out;
  // Collects the spell ids in the export's map order, which the tests expect to be ascending.
  for (const auto& [id, _] : f.spells) out.push_back(id);
  return out;
}

TEST(SpellExport, NoFiltersKeepsEverySpellWithAllTwelveFieldsInOrder) {
  const auto table = sample_table();
  SpellExportRequest req;
  const auto f = export_spell_table(table, req);
  EXPECT_EQ(f.file_id, 0x0E00000Eu);
  // The ids come out ascending whatever the insertion order of the table.
  EXPECT_EQ(ids_of(f), (std::vector<std::uint32_t>{2, 10, 44, 45, 46, 47, 300}));
  for (const auto& [id, obj] : f.spells) {
    // Each spell is an ordered list of (key, value) pairs in the same order as the file's fields.
    ASSERT_EQ(obj.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(obj[i].first, document_key(all_spell_fields()[i]));
  }
  const auto& s10 = f.spells.at(10);
  const auto& src = table.spells.at(10);
  // With all twelve fields, index 0 is name, 2 school, 6 base_range_constant, 9 raw_components and
  // 11 formula_version. School and components are unsigned integers; the float range is widened to
  // double.
  EXPECT_EQ(s10[0].second, Value{src.name});
  EXPECT_EQ(s10[2].second, Value{std::uint64_t{1}});
  EXPECT_EQ(s10[6].second, Value{static_cast<double>(src.base_range_constant)});
  Value::Array comps;
  // Builds the expected array one element at a time, each holding the component as a uint64.
  for (auto v : src.raw_components) comps.emplace_back().value.emplace<std::uint64_t>(v);
  EXPECT_EQ(s10[9].second, Value{comps});
  EXPECT_EQ(s10[11].second, Value{std::uint64_t{src.formula_version}});
  python_check(write_document(f), table, req);
}

TEST(SpellExport, MinimalPresetAndExplicitFields) {
  const auto table = sample_table();
  SpellExportRequest req;
  req.preset = SpellPreset::Minimal;
  auto f = export_spell_table(table, req);
  EXPECT_EQ(f.fields.size(), 8u);
  for (const auto& [id, obj] : f.spells) EXPECT_EQ(obj.size(), 8u);
  python_check(write_document(f), table, req);

  // Reusing the request with explicit fields: the duplicate Name is dropped, leaving two keys per
  // spell.
  req.fields = {SpellField::Name, SpellField::School, SpellField::Name};
  f = export_spell_table(table, req);
  EXPECT_EQ(keys_of(f.fields), (std::vector<std::string>{"name", "school"}));
  for (const auto& [id, obj] : f.spells) {
    ASSERT_EQ(obj.size(), 2u);
    EXPECT_EQ(obj[0].first, "name");
    EXPECT_EQ(obj[1].first, "school");
  }
  python_check(write_document(f), table, req);
}

TEST(SpellExport, SchoolAndCategoryFilters) {
  const auto table = sample_table();
  SpellExportRequest req;
  // A spell is kept if its school is any of those listed, so War (1) and Void (5) keep ids 10 and
  // 45.
  req.schools = {SpellSchool::War, SpellSchool::Void};
  EXPECT_EQ(ids_of(export_spell_table(table, req)), (std::vector<std::uint32_t>{10, 45}));
  python_check(write_document(export_spell_table(table, req)), table, req);

  req.schools = {SpellSchool::Life};
  // School and category filters combine: school 2 with category 7 or 9 keeps ids 2 and 300.
  req.categories = {7, 9};
  EXPECT_EQ(ids_of(export_spell_table(table, req)), (std::vector<std::uint32_t>{2, 300}));
  python_check(write_document(export_spell_table(table, req)), table, req);

  req.schools = {};
  req.categories = {9};
  // Without a school filter, school 0 (id 46) is not excluded; only category 9 decides.
  EXPECT_EQ(ids_of(export_spell_table(table, req)), (std::vector<std::uint32_t>{45, 46, 300}));

  req.categories = {12345};
  // When nothing matches, the spells are empty but the file id and the full field list are still
  // written.
  const auto none = export_spell_table(table, req);
  EXPECT_TRUE(none.spells.empty());
  EXPECT_EQ(none.file_id, 0x0E00000Eu);
  EXPECT_EQ(none.fields.size(), 12u);
  python_check(write_document(none), table, req);

  st::SpellTable empty;
  empty.id = 77;
  // An empty table with a default request exports its own id and no spells.
  const auto e = export_spell_table(empty, SpellExportRequest{});
  EXPECT_TRUE(e.spells.empty());
  EXPECT_EQ(e.file_id, 77u);
  python_check(write_document(e), empty, SpellExportRequest{});
}

TEST(SpellExport, FloatsWidenExactlyAndNonFiniteBecomesNull) {
  st::SpellTable t;
  t.spells[1] = make_spell(1, "a", "b");
  // 0.1f is stored as a float, so the double it widens to is 0.10000000149011612, not 0.1.
  t.spells[1].base_range_mod = 0.1f;
  t.spells[1].base_range_constant = std::numeric_limits<float>::quiet_NaN();
  t.spells[2] = make_spell(2, "c", "d");
  t.spells[2].base_range_constant = std::numeric_limits<float>::infinity();
  t.spells[2].base_range_mod = -std::numeric_limits<float>::infinity();
  SpellExportRequest req;
  req.fields = {SpellField::BaseRangeConstant, SpellField::BaseRangeMod};
  const auto f = export_spell_table(t, req);
  // Index 1 is base_range_mod, because the request lists the constant first. NaN and both
  // infinities become JSON null.
  EXPECT_EQ(f.spells.at(1)[1].second, Value{0.10000000149011612});
  EXPECT_EQ(f.spells.at(1)[0].second, Value{nullptr});
  EXPECT_EQ(f.spells.at(2)[0].second, Value{nullptr});
  EXPECT_EQ(f.spells.at(2)[1].second, Value{nullptr});
  const std::string doc = write_document(f);
  // The text form keeps every digit of the widened value.
  EXPECT_NE(doc.find("\"base_range_mod\": 0.10000000149011612"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"base_range_constant\": null"), std::string::npos) << doc;
  python_check(doc, t, req);
}

// ---- the document ----

TEST(SpellDocument, LayoutExample) {
  st::SpellTable t;
  // 234881038 is 0x0E00000E written in decimal; fileId is printed as a decimal integer.
  t.id = 234881038;
  t.spells[10] = make_spell(10, "x", "y", 1);
  t.spells[10].base_range_mod = 5.0f;
  t.spells[2] = make_spell(2, "x", "y", 4);
  t.spells[2].base_range_mod = 0.1f;
  SpellExportRequest req;
  req.fields = {SpellField::School, SpellField::BaseRangeMod};
  const std::string doc = write_document(export_spell_table(t, req));
  // Two-space indent per level, "key": value, and no final line feed. Spell keys are decimal id
  // strings in numeric order, so "2" precedes "10" although it would sort after it as text. 5.0f
  // is written as "5.0", keeping a fractional part.
  EXPECT_EQ(doc,
            "{\n"
            "  \"fileId\": 234881038,\n"
            "  \"fields\": [\n"
            "    \"school\",\n"
            "    \"base_range_mod\"\n"
            "  ],\n"
            "  \"spells\": {\n"
            "    \"2\": {\n"
            "      \"school\": 4,\n"
            "      \"base_range_mod\": 0.10000000149011612\n"
            "    },\n"
            "    \"10\": {\n"
            "      \"school\": 1,\n"
            "      \"base_range_mod\": 5.0\n"
            "    }\n"
            "  }\n"
            "}");
  python_check(doc, t, req);
}

// spell-export writes the document as it goes; Python and the SQL export take document_value.
// The two must be the same document, byte for byte, for every field.
TEST(SpellDocument, TheWrittenDocumentIsTheValueFormWritten) {
  st::SpellTable t;
  t.id = 0x0E00000E;
  for (std::uint32_t id : {7u, 3u, 900u}) {
    // Names with quotes and a description with a newline and a non-ASCII letter; school, category
    // and the sixth argument are derived from the id.
    t.spells[id] = make_spell(id, "Name \"" + std::to_string(id) + "\"", "Desc\n\u00e9", id % 7, id % 11, id % 3);
    t.spells[id].raw_components = {id, 2, 3};
    // Id 3 gets NaN, so the null path is in both forms.
    t.spells[id].base_range_constant = id == 3 ? std::numeric_limits<float>::quiet_NaN() : 1.5f;
  }
  SpellExportRequest every;
  every.fields.assign(all_spell_fields().begin(), all_spell_fields().end());
  // Both the explicit all-fields request and the default preset are checked.
  for (const auto& req : {every, SpellExportRequest{}}) {
    const auto f = export_spell_table(t, req);
    std::string via_value;
    quillmere_common::json::JsonWriter w(via_value);
    // document_value builds a Value tree that JsonWriter serialises. It must match
    // write_document's streamed output byte for byte.
    write_value(w, document_value(f));
    EXPECT_EQ(write_document(f), via_value);
  }
  // A default-constructed file writes id 0 and empty containers as [] and {} on one line.
  EXPECT_EQ(write_document(SpellExportFile{}), "{\n  \"fileId\": 0,\n  \"fields\": [],\n  \"spells\": {}\n}");
}

TEST(SpellDocument, ArraysEmptySpellsAndOrder) {
  st::SpellTable t;
  t.id = 0;
  t.spells[300] = make_spell(300, "a", "b");
  t.spells[10] = make_spell(10, "a", "b");
  t.spells[2] = make_spell(2, "a", "b");
  // 4294967295, the largest uint32, must be written as a plain integer.
  t.spells[2].raw_components = {1, 2, 3, 0, 0, 0, 0, 4294967295u};
  SpellExportRequest req;
  req.fields = {SpellField::RawComponents};
  const std::string doc = write_document(export_spell_table(t, req));
  const std::string prefix =
      "{\n  \"fileId\": 0,\n  \"fields\": [\n    \"raw_components\"\n  ],\n  \"spells\": {\n"
      "    \"2\": {\n      \"raw_components\": [\n        1,\n        2,\n";
  // rfind(prefix, 0) == 0 is a starts-with test. Array elements go one per line at the next
  // indent.
  EXPECT_EQ(doc.rfind(prefix, 0), 0u) << doc;
  EXPECT_NE(doc.find("        4294967295\n      ]\n    },\n    \"10\": {"), std::string::npos) << doc;
  // Numeric order puts 10 before 300, though "300" sorts before "10"... no: text order would still
  // be the same here, so this only checks that every id appears in ascending order.
  EXPECT_LT(doc.find("\"10\""), doc.find("\"300\""));
  python_check(doc, t, req);

  req.categories = {999};
  // A category that no spell has leaves "spells" written as {}.
  EXPECT_EQ(write_document(export_spell_table(t, req)),
            "{\n  \"fileId\": 0,\n  \"fields\": [\n    \"raw_components\"\n  ],\n  \"spells\": {}\n}");
  // The writer's own empty forms, for a file built by hand.
  SpellExportFile bare;
  EXPECT_EQ(write_document(bare), "{\n  \"fileId\": 0,\n  \"fields\": [],\n  \"spells\": {}\n}");
  // A spell with no members is written as {}, and a key holding an empty array as [].
  bare.spells[4] = {};
  bare.spells[5] = {{"k", Value{Value::Array{}}}};
  EXPECT_EQ(write_document(bare),
            "{\n  \"fileId\": 0,\n  \"fields\": [],\n  \"spells\": {\n    \"4\": {},\n    \"5\": {\n"
            "      \"k\": []\n    }\n  }\n}");
}

TEST(SpellDocument, StringEscapes) {
  std::string s;
  // The explicit length 15 covers the embedded control bytes, and the NUL is appended separately
  // so it is not taken as the end of the literal. \x1f, \x1b and '/' are separate characters,
  // since the hex escape stops at the slash.
  append_json_string(s, std::string("a\"b\\c\b\t\n\f\r\x01\x1f\x1b/\x7f", 15) + std::string(1, '\0'));
  EXPECT_EQ(s, "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\\u001b/\x7f\\u0000\"");
  s.clear();
  append_json_string(s, u8(u8"\u00E9\u2019\U0001F600"));
  // Multi-byte UTF-8, a four-byte sequence included, is copied through unescaped.
  EXPECT_EQ(s, "\"" + u8(u8"\u00E9\u2019\U0001F600") + "\"");

  st::SpellTable t;
  t.spells[1] = make_spell(1, u8(u8"Caf\u00E9\u001f"), "line\nand \"quote\"\ttab\\");
  SpellExportRequest req;
  req.fields = {SpellField::Name, SpellField::Description};
  const std::string doc = write_document(export_spell_table(t, req));
  // \xC3\xA9 is the UTF-8 of the accented letter in the name; only the 0x1f after it is escaped.
  EXPECT_NE(doc.find("\"name\": \"Caf\xC3\xA9\\u001f\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"description\": \"line\\nand \\\"quote\\\"\\ttab\\\\\""), std::string::npos) << doc;
  python_check(doc, t, req);
}

TEST(SpellDocument, DoubleExamples) {
  // Each float is widened to double first, so the text shows the widened value.
  auto w = [](float f) { return format_json_double(static_cast<double>(f)); };
  EXPECT_EQ(w(5.0f), "5.0");
  EXPECT_EQ(w(1.5f), "1.5");
  EXPECT_EQ(w(0.1f), "0.10000000149011612");
  EXPECT_EQ(w(0.3f), "0.30000001192092896");
  EXPECT_EQ(w(100.0f), "100.0");
  // Integral values keep ".0". A decimal exponent above 15 or below -5 switches to e-notation,
  // with a signed exponent and no leading zeros.
  EXPECT_EQ(w(1e16f), "1.0000000272564224e+16");
  EXPECT_EQ(w(1e20f), "1.0000000200408773e+20");
  EXPECT_EQ(w(1e-7f), "1.0000000116860974e-7");
  // 0.00001f widens to just under 1e-5, whose leading digit has exponent -6, so it takes
  // e-notation while the double 0.00001 stays positional.
  EXPECT_EQ(w(0.00001f), "9.999999747378752e-6");
  EXPECT_EQ(w(0.0f), "0.0");
  EXPECT_EQ(w(-0.0f), "-0.0");
  EXPECT_EQ(w(-2.5f), "-2.5");
  EXPECT_EQ(format_json_double(1e15), "1000000000000000.0");
  EXPECT_EQ(format_json_double(1.5e15), "1500000000000000.0");
  // A power of ten in e-notation has no ".0": 1e16 prints as "1e+16".
  EXPECT_EQ(format_json_double(1e16), "1e+16");
  EXPECT_EQ(format_json_double(0.00001), "0.00001");
  EXPECT_EQ(format_json_double(0.000012345), "0.000012345");
  EXPECT_EQ(format_json_double(0.000001), "1e-6");
  EXPECT_EQ(format_json_double(123.456), "123.456");
  EXPECT_EQ(format_json_double(5e-324), "5e-324");
  EXPECT_EQ(format_json_double(1.7976931348623157e308), "1.7976931348623157e+308");
  // NaN and the infinities print as null, the same as the export.
  EXPECT_EQ(format_json_double(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(format_json_double(-std::numeric_limits<double>::infinity()), "null");
}

// The digit strings of doubles agree with Python's repr (the shortest round trip, nearest
// the exact value), for widened floats and for arbitrary doubles.
TEST(SpellDocument, DoubleDigitsAgreeWithPythonRepr) {
  if (!qm_test::have_python3()) GTEST_SKIP() << "python3 is not installed: the comparison with repr cannot run";
  // A fixed seed keeps the 40,000 random bit patterns the same on every run.
  std::mt19937_64 rng(20240611);
  std::vector<double> values;
  for (int i = 0; i < 20000; ++i) {
    // Random 32-bit patterns as floats; NaNs and infinities are skipped because they print as null
    // and have no repr to compare.
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (std::isfinite(f)) values.push_back(static_cast<double>(f));
  }
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) values.push_back(d);
  }
  for (int e = -30; e <= 30; ++e) {
    // Powers of ten and 1.5 times them, from 1e-30 to 1e30, both as doubles and as widened floats,
    // so every boundary of the positional range is crossed.
    values.push_back(std::pow(10.0, e));
    values.push_back(static_cast<double>(std::pow(10.0f, static_cast<float>(e))));
    values.push_back(1.5 * std::pow(10.0, e));
  }
  qm_test::TempDir dir;
  {
    std::ofstream in(dir / "in.txt");
    for (double d : values) {
      char buf[20];
      // Each double is written as its 16-digit hex bit pattern, so Python reads back exactly the
      // same value with no decimal rounding in between.
      std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
      in << buf << '\n';
    }
  }
  // The script writes one repr per input line into out.txt, in the same order.
  auto r = qm_test::run_py_script("double_repr.py", {(dir / "in.txt").string(), (dir / "out.txt").string()});
  ASSERT_EQ(r.status, 0) << r.output;
  std::ifstream out(dir / "out.txt");
  std::string repr;
  std::size_t i = 0, bad = 0;
  // Digits and exponent of the first digit, from either notation.
  auto digits_of = [](std::string s) {
    // Reduces either notation to the significant digits and the power of ten of the first digit.
    // For example, "0.000012345" gives all = "0000012345" and first = 5, so e10 = 0 + 1 - 1 - 5 =
    // -5, and the result is "12345E-5".
    if (!s.empty() && s[0] == '-') s.erase(0, 1);
    int exp = 0;
    if (auto e = s.find('e'); e != std::string::npos) {
      exp = std::stoi(s.substr(e + 1));
      s.resize(e);
    }
    const auto dot = s.find('.');
    std::string int_part = s.substr(0, dot), frac = dot == std::string::npos ? "" : s.substr(dot + 1);
    std::string all = int_part + frac;
    const auto first = all.find_first_not_of('0');
    // Zero returns "0" with no 'E'. Below, find then yields npos, npos + 1 wraps to 0 and stoi
    // reads 0; the form check is skipped for zero anyway.
    if (first == std::string::npos) return std::string("0");
    int e10 = exp + static_cast<int>(int_part.size()) - 1 - static_cast<int>(first);
    all = all.substr(first);
    all.erase(all.find_last_not_of('0') + 1);
    return all + "E" + std::to_string(e10);
  };
  while (std::getline(out, repr)) {
    ASSERT_LT(i, values.size());
    const std::string mine = format_json_double(values[i]);
    // Every mismatch is counted, but only the first ten are reported, thanks to short-circuit
    // evaluation.
    if (digits_of(mine) != digits_of(repr) && ++bad <= 10) ADD_FAILURE() << "ours " << mine << ", repr " << repr;
    // Form: exponent outside -5..15, positional inside.
    const std::string d = digits_of(mine);
    // The notation must match the rule: e-notation exactly when the first digit's exponent is
    // below -5 or above 15.
    const int e10 = std::stoi(d.substr(d.find('E') + 1));
    if (values[i] != 0) {
      EXPECT_EQ(mine.find('e') != std::string::npos, e10 < -5 || e10 > 15) << mine;
    }
    ++i;
  }
  // Python must produce one line per value, no fewer.
  EXPECT_EQ(i, values.size());
  EXPECT_EQ(bad, 0u);
}

// A table from random spells, written and checked by Python with every field.
TEST(SpellDocument, RandomTablesParseWithPython) {
  // A fixed seed keeps the generated tables reproducible.
  std::mt19937 gen(7);
  auto rng = [&gen] { return static_cast<std::uint32_t>(gen()); };
  for (int round = 0; round < 5; ++round) {
    st::SpellTable t;
    t.id = rng();
    for (int i = 0; i < 60; ++i) {
      // Ids are drawn below 100000, and a repeated id simply overwrites the earlier spell.
      const std::uint32_t id = rng() % 100000;
      // School numbers 0 to 6 include both out-of-range values; categories run 0 to 3.
      auto s = make_spell(id, "", "", rng() % 7, rng() % 4);
      std::string name;
      for (int k = 0; k < 12; ++k) {
        static const char* pieces[] = {"a", "Z", " ", "\"", "\\", "\n", "\t", "\x01", "\x1f", "/", "\x7f",
                                       "\xC3\xA9", "\xE2\x80\x99", "\xF0\x9F\x98\x80", "\r", "\b", "\f"};
        // Twelve random pieces mixing ASCII, JSON-special characters, control bytes, DEL and two-
        // to four-byte UTF-8 sequences.
        name += pieces[rng() % (sizeof pieces / sizeof *pieces)];
      }
      s.name = name;
      s.description = name + name;
      // Random float bits, so NaN and infinities appear and must come out as null.
      s.base_range_constant = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
      s.base_range_mod = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
      for (auto& c : s.raw_components) c = rng();
      s.bitfield = rng();
      t.spells[id] = s;
    }
    SpellExportRequest req;
    // Round 0 keeps the defaults, and each later round changes one request option.
    if (round == 1) req.preset = SpellPreset::Minimal;
    if (round == 2) req.schools = {SpellSchool::Item, SpellSchool::War};
    if (round == 3) req.categories = {0, 3};
    if (round == 4) req.fields = {SpellField::BaseRangeMod, SpellField::Name, SpellField::BaseRangeConstant};
    python_check(write_document(export_spell_table(t, req)), t, req);
  }
}

}  // namespace
