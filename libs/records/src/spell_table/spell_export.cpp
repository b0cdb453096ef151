/*
 * Exports the spell table as a JSON document with a chosen set of fields. It maps each field,
 * school and preset to its command-line name, and each field to its document key. A
 * SpellExportRequest resolves its field list. export_spell_table then keeps the spells that pass
 * the school and category filters and builds one member list per spell. The result is rendered
 * either as a Value tree by document_value or streamed straight to text by write_document; both
 * produce the same document. The lookup tables are indexed by enum value, so their order must
 * follow the enum declarations.
 */
#include "quillmere_records/spell_table/spell_export.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere_records::spell_export {

namespace st = spell_table;
using quillmere_common::json::JsonWriter;
using quillmere_common::json::Value;
using quillmere_common::json::write_value;

namespace {

// Pairs a field with its command-line spelling (hyphens) and its document key (underscores).
struct FieldNames {
  SpellField field;
  std::string_view cli, key;
};
// cli_name and document_key index this array by the enum's numeric value, so entry i must be the
// field whose value is i.
constexpr std::array<FieldNames, kSpellFieldCount> kFields = {{
    {SpellField::Name, "name", "name"},
    {SpellField::Description, "description", "description"},
    {SpellField::School, "school", "school"},
    {SpellField::Category, "category", "category"},
    {SpellField::Bitfield, "bitfield", "bitfield"},
    {SpellField::BaseMana, "base-mana", "base_mana"},
    {SpellField::BaseRangeConstant, "base-range-constant", "base_range_constant"},
    {SpellField::BaseRangeMod, "base-range-mod", "base_range_mod"},
    {SpellField::Power, "power", "power"},
    {SpellField::RawComponents, "raw-components", "raw_components"},
    {SpellField::ManaMod, "mana-mod", "mana_mod"},
    {SpellField::FormulaVersion, "formula-version", "formula_version"},
}};

// All twelve fields in enum order. This is both the base preset and the list all_spell_fields
// returns.
constexpr std::array<SpellField, kSpellFieldCount> kBaseFields = {
    SpellField::Name,     SpellField::Description,       SpellField::School,       SpellField::Category,
    SpellField::Bitfield, SpellField::BaseMana,          SpellField::BaseRangeConstant,
    SpellField::BaseRangeMod, SpellField::Power,         SpellField::RawComponents, SpellField::ManaMod,
    SpellField::FormulaVersion,
};
// The base fields minus BaseMana, RawComponents, ManaMod and FormulaVersion.
constexpr std::array<SpellField, 8> kMinimalFields = {
    SpellField::Name,     SpellField::Description,       SpellField::School,       SpellField::Category,
    SpellField::Bitfield, SpellField::BaseRangeConstant, SpellField::BaseRangeMod, SpellField::Power,
};

// Indexed by SpellSchool value. The spell's stored school number is that index plus one, so war is
// 1 and void is 5, matching the spell_schools rows in the SQL schema.
constexpr std::array<std::string_view, 5> kSchools = {"war", "life", "item", "creature", "void"};
constexpr std::array<SpellSchool, kSchools.size()> kAllSchools = {
    SpellSchool::War, SpellSchool::Life, SpellSchool::Item, SpellSchool::Creature, SpellSchool::Void};
// Indexed by SpellPreset value, like kSchools.
constexpr std::array<std::string_view, 2> kPresets = {"base", "minimal"};
constexpr std::array<SpellPreset, kPresets.size()> kAllPresets = {SpellPreset::Base, SpellPreset::Minimal};

// NaN and infinities become null because JSON has no number for them. Finite values widen to
// double without rounding.
Value float_value(float f) {
  if (!std::isfinite(f)) return Value{nullptr};
  return Value{static_cast<double>(f)};
}

}  // namespace

// Integer fields are widened to uint64, the two floats go through float_value, and raw_components
// becomes an array of its eight values.
Value spell_field_value(const st::SpellBase& s, SpellField field) {
  switch (field) {
    case SpellField::Name: return Value{s.name};
    case SpellField::Description: return Value{s.description};
    case SpellField::School: return Value{std::uint64_t{s.school}};
    case SpellField::Category: return Value{std::uint64_t{s.category}};
    case SpellField::Bitfield: return Value{std::uint64_t{s.bitfield}};
    case SpellField::BaseMana: return Value{std::uint64_t{s.base_mana}};
    case SpellField::BaseRangeConstant: return float_value(s.base_range_constant);
    case SpellField::BaseRangeMod: return float_value(s.base_range_mod);
    case SpellField::Power: return Value{std::uint64_t{s.power}};
    case SpellField::RawComponents: {
      Value::Array items;
      items.reserve(s.raw_components.size());
      for (std::uint32_t v : s.raw_components) items.emplace_back().value.emplace<std::uint64_t>(v);
      return Value{std::move(items)};
    }
    case SpellField::ManaMod: return Value{std::uint64_t{s.mana_mod}};
    case SpellField::FormulaVersion: return Value{std::uint64_t{s.formula_version}};
  }
  // Reached only for a value outside the enumerators listed in the switch.
  return Value{nullptr};
}

std::string_view cli_name(SpellField field) { return kFields[static_cast<std::size_t>(field)].cli; }
std::string_view document_key(SpellField field) { return kFields[static_cast<std::size_t>(field)].key; }
// Case-sensitive exact match against the hyphenated names, so "base-mana" parses and "base_mana"
// does not.
std::optional<SpellField> parse_spell_field(std::string_view cli_value) {
  for (const auto& f : kFields)
    if (f.cli == cli_value) return f.field;
  return std::nullopt;
}
std::span<const SpellField> all_spell_fields() { return kBaseFields; }

std::string_view cli_name(SpellSchool school) { return kSchools[static_cast<std::size_t>(school)]; }
std::optional<SpellSchool> parse_spell_school(std::string_view cli_value) {
  for (std::size_t i = 0; i < kSchools.size(); ++i)
    if (kSchools[i] == cli_value) return static_cast<SpellSchool>(i);
  return std::nullopt;
}
// For example, SpellSchool::Life has index 1 and maps to 2, the number stored in a spell's school
// field.
std::uint32_t school_number(SpellSchool school) { return static_cast<std::uint32_t>(school) + 1; }
std::span<const SpellSchool> all_spell_schools() { return kAllSchools; }

std::string_view cli_name(SpellPreset preset) { return kPresets[static_cast<std::size_t>(preset)]; }
std::optional<SpellPreset> parse_spell_preset(std::string_view cli_value) {
  for (std::size_t i = 0; i < kPresets.size(); ++i)
    if (kPresets[i] == cli_value) return static_cast<SpellPreset>(i);
  return std::nullopt;
}
std::span<const SpellField> preset_fields(SpellPreset preset) {
  if (preset == SpellPreset::Minimal) return kMinimalFields;
  return kBaseFields;
}
std::span<const SpellPreset> all_spell_presets() { return kAllPresets; }

// Explicit fields replace the preset entirely. Repeats are dropped and the first position is kept,
// so [power, name, power] resolves to [power, name].
std::vector<SpellField> SpellExportRequest::resolved_fields() const {
  const std::span<const SpellField> source = fields.empty() ? preset_fields(preset) : std::span(fields);
  std::vector<SpellField> out;
  for (SpellField f : source)
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  return out;
}

// An empty school or category list means no filter on that attribute. A spell must pass both
// filters to be kept.
SpellExportFile export_spell_table(const st::SpellTable& table, const SpellExportRequest& request) {
  SpellExportFile file;
  file.file_id = table.id;
  file.fields = request.resolved_fields();
  for (const auto& [id, spell] : table.spells) {
    // Schools are compared by number, because the spell stores school_number's 1-based value and
    // not the enum index.
    if (!request.schools.empty() &&
        std::none_of(request.schools.begin(), request.schools.end(),
                     [&](SpellSchool s) { return school_number(s) == spell.school; }))
      continue;
    if (!request.categories.empty() &&
        std::find(request.categories.begin(), request.categories.end(), spell.category) == request.categories.end())
      continue;
    // The members follow the resolved field order, so every exported spell has the same keys in
    // the same order.
    SpellObject object;
    object.reserve(file.fields.size());
    for (SpellField f : file.fields) {
      auto& member = object.emplace_back();
      member.first = document_key(f);
      member.second = spell_field_value(spell, f);
    }
    file.spells.insert_or_assign(id, std::move(object));
  }
  return file;
}

// The members are "fileId", "fields" (the keys in order) and "spells", an object keyed by the
// decimal spell ID. write_document must keep this exact shape.
Value document_value(const SpellExportFile& file) {
  Value::Array fields;
  for (SpellField f : file.fields) fields.push_back(Value{std::string(document_key(f))});
  Value::Object spells;
  for (const auto& [id, object] : file.spells) {
    Value::Object members;
    for (const auto& [name, value] : object) members.push_back({name, value});
    spells.push_back({std::to_string(id), Value{std::move(members)}});
  }
  return quillmere_common::json::object("fileId", Value{std::uint64_t{file.file_id}}, "fields",
                                        Value{std::move(fields)}, "spells", Value{std::move(spells)});
}

quillmere_dat::DatResult<Value> payload_value(std::span<const std::uint8_t> payload) {
  auto table = st::SpellTable::decode(payload);
  if (!table) return std::unexpected(std::move(table).error());
  // A default request has no fields, schools or categories, so every spell is kept and the fields
  // come from the request's default preset.
  return document_value(export_spell_table(*table, SpellExportRequest{}));
}

// Written as it goes, not through document_value: the document of a large table is written many
// times faster without copying every field into a tree first. The tests hold the two to the same
// bytes.
std::string write_document(const SpellExportFile& file) {
  std::string out;
  JsonWriter w(out);
  // The member order and the decimal ID keys mirror document_value, and the bytes must stay
  // identical to it.
  w.begin_object().member("fileId", file.file_id);
  w.key("fields").begin_array();
  for (SpellField f : file.fields) w.string(document_key(f));
  w.end_array();
  w.key("spells").begin_object();
  for (const auto& [id, object] : file.spells) {
    w.key(std::to_string(id)).begin_object();
    for (const auto& [name, value] : object) write_member(w, name, value);
    w.end_object();
  }
  w.end_object().end_object();
  return out;
}

}  // namespace quillmere_records::spell_export
