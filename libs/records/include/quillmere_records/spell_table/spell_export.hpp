#pragma once
// Turns a decoded spell table into the export document: spells kept by
// school and category, reduced to the requested fields, ordered by spell ID, written as
// pretty-printed JSON.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere_common/json.hpp"
#include "quillmere_records/spell_table/spell_table.hpp"

namespace quillmere_records::spell_export {

// One exportable spell field; the enumerator order is the order of the "base" preset.
enum class SpellField : std::uint8_t {
  Name,
  Description,
  School,
  Category,
  Bitfield,
  BaseMana,
  BaseRangeConstant,
  BaseRangeMod,
  Power,
  RawComponents,
  ManaMod,
  FormulaVersion,
};
inline constexpr std::size_t kSpellFieldCount = 12;

// "base-range-mod": the command-line value.
std::string_view cli_name(SpellField field);
// "base_range_mod": the key in the document and in its list of fields.
std::string_view document_key(SpellField field);
std::optional<SpellField> parse_spell_field(std::string_view cli_value);
// Every field in index order.
std::span<const SpellField> all_spell_fields();

enum class SpellSchool : std::uint8_t { War, Life, Item, Creature, Void };
std::string_view cli_name(SpellSchool school);
std::optional<SpellSchool> parse_spell_school(std::string_view cli_value);
// The `school` number of the spells a school matches: its index plus one.
std::uint32_t school_number(SpellSchool school);
// Every school in index order.
std::span<const SpellSchool> all_spell_schools();

enum class SpellPreset : std::uint8_t { Base, Minimal };
std::string_view cli_name(SpellPreset preset);
std::optional<SpellPreset> parse_spell_preset(std::string_view cli_value);
std::span<const SpellField> preset_fields(SpellPreset preset);
// Every preset in index order.
std::span<const SpellPreset> all_spell_presets();

struct SpellExportRequest {
  std::vector<SpellField> fields;    // in the order asked, duplicates allowed; may be empty
  std::vector<SpellSchool> schools;  // empty: every school
  std::vector<std::uint32_t> categories;  // empty: every category
  SpellPreset preset = SpellPreset::Base;  // used when `fields` is empty

  // `fields` (or the preset's list when it is empty) without repeats, first occurrence kept.
  std::vector<SpellField> resolved_fields() const;
};

// Key and value pairs in resolved-field order.
using SpellObject = std::vector<std::pair<std::string, quillmere_common::json::Value>>;

struct SpellExportFile {
  std::uint32_t file_id = 0;
  std::vector<SpellField> fields;                // resolved, no duplicates
  std::map<std::uint32_t, SpellObject> spells;   // ascending spell ID
};

// One field of a spell as the document writes it (a non-finite float is null).
quillmere_common::json::Value spell_field_value(const spell_table::SpellBase& spell, SpellField field);

SpellExportFile export_spell_table(const spell_table::SpellTable& table,
                                   const SpellExportRequest& request);

// The document as a value: what spell-export writes and the Python module gives.
quillmere_common::json::Value document_value(const SpellExportFile& file);
// A spell table payload decoded and exported whole (every spell, the base preset's fields).
quillmere_dat::DatResult<quillmere_common::json::Value> payload_value(std::span<const std::uint8_t> payload);
// The JSON document, without a final line break.
std::string write_document(const SpellExportFile& file);

}  // namespace quillmere_records::spell_export
