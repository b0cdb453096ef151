#pragma once
// What changed inside two versions of a decoded record: the spell table, weenie tables and
// standalone weenies, landblock terrain and static objects. Both sides are decoded with the
// record decoders and compared as values; the results are plain data, rendered as text lines
// or as JSON by the functions at the end.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quillmere_common/math.hpp"
#include "quillmere_dat/file_type/spell_table.hpp"
#include "quillmere_dat/landblock.hpp"
#include "quillmere_dat/weenie.hpp"
#include "quillmere_common/json.hpp"
#include "quillmere_tools/spell_export.hpp"

namespace quillmere_tools::record_diff {

// One named value that differs; a side on which the value does not exist holds null.
struct ValueChange {
  std::string field;
  quillmere_common::json::Value old_value;
  quillmere_common::json::Value new_value;
  friend bool operator==(const ValueChange&, const ValueChange&) = default;
};

// ---- spell table ----

struct SpellChange {
  std::uint32_t spell_id = 0;
  // Under spell-export's keys for its twelve fields and the record's field names for the others,
  // in payload order, valued as spell-export writes them.
  std::vector<ValueChange> fields;
  friend bool operator==(const SpellChange&, const SpellChange&) = default;
};

struct SpellTableDiff {
  std::vector<std::uint32_t> spells_added, spells_removed;  // ascending spell IDs
  std::vector<SpellChange> spells_changed;                  // ascending spell IDs
  std::vector<std::uint32_t> sets_added, sets_removed, sets_changed;
  friend bool operator==(const SpellTableDiff&, const SpellTableDiff&) = default;
};

SpellTableDiff diff_spell_tables(const quillmere_dat::file_type::spell_table::SpellTable& old_table,
                                 const quillmere_dat::file_type::spell_table::SpellTable& new_table);

// Every compared field of a spell in payload order; extras fields the spell's kind lacks are null.
spell_export::SpellObject spell_fields(const quillmere_dat::file_type::spell_table::SpellBase& spell);

// ---- weenies ----

// A property present on one side only has null on the other.
struct PropertyChange {
  enum class Kind : std::uint8_t { Added, Removed, Changed };
  Kind kind = Kind::Changed;
  std::string_view key_set;  // "ints", "int64s", "bools", "floats", "strings", "data_ids", "instance_ids"
  std::uint32_t code = 0;
  quillmere_common::json::Value old_value, new_value;
  friend bool operator==(const PropertyChange&, const PropertyChange&) = default;
};
std::string_view kind_name(PropertyChange::Kind kind);  // "added", "removed", "changed"

struct WeenieDiff {
  std::vector<ValueChange> fields;           // class_id, weenie_type
  std::vector<PropertyChange> properties;    // key sets in storage order, codes ascending
  bool empty() const { return fields.empty() && properties.empty(); }
  friend bool operator==(const WeenieDiff&, const WeenieDiff&) = default;
};

WeenieDiff diff_weenies(const quillmere_dat::weenie::Weenie& old_weenie, const quillmere_dat::weenie::Weenie& new_weenie);

struct WeenieTableDiff {
  std::vector<ValueChange> fields;                            // the table's own id
  std::vector<std::uint32_t> added, removed;                  // ascending keys
  std::vector<std::pair<std::uint32_t, WeenieDiff>> changed;  // ascending keys
  friend bool operator==(const WeenieTableDiff&, const WeenieTableDiff&) = default;
};

WeenieTableDiff diff_weenie_tables(const quillmere_dat::weenie::WeenieTable& old_table,
                                   const quillmere_dat::weenie::WeenieTable& new_table);

// ---- landblocks ----

struct TerrainDiff {
  std::vector<ValueChange> fields;  // id, has_objects
  std::uint32_t heights_changed = 0;
  std::uint32_t terrain_changed = 0;
  friend bool operator==(const TerrainDiff&, const TerrainDiff&) = default;
};

TerrainDiff diff_terrain(const quillmere_dat::landblock::CellLandblock& old_block,
                         const quillmere_dat::landblock::CellLandblock& new_block);

// Objects and buildings compare as whole values; each one that has no equal on the other side
// (counting repeats) is added or removed, in record order.
struct LandblockInfoDiff {
  std::vector<ValueChange> fields;  // id, num_cells
  std::vector<quillmere_dat::landblock::Stab> objects_added, objects_removed;
  std::vector<quillmere_dat::landblock::BuildInfo> buildings_added, buildings_removed;
  std::uint32_t restrictions_changed = 0;  // restriction-table keys added, removed or revalued
  friend bool operator==(const LandblockInfoDiff&, const LandblockInfoDiff&) = default;
};

LandblockInfoDiff diff_landblock_info(const quillmere_dat::landblock::LandblockInfo& old_info,
                                      const quillmere_dat::landblock::LandblockInfo& new_info);

// ---- one entry's records ----

enum class RecordKind : std::uint8_t { SpellTable, Weenies, Terrain, LandblockInfo };

// The decoder an entry's ID and type code call for, if the tool has one: the spell table, weenie
// tables and standalone weenies (type 0E), landblock terrain (FE) and static objects (FF).
std::optional<RecordKind> record_kind(std::uint32_t file_id, std::uint32_t type_id);

struct DecodeFailure {
  bool old_side = true;
  std::string_view record;  // "SpellTable", "WeenieTable", "CellLandblock", "LandblockInfo"
  std::string message;      // the first line of the decoder's error
  friend bool operator==(const DecodeFailure&, const DecodeFailure&) = default;
};

using RecordDetail = std::variant<SpellTableDiff, WeenieTableDiff, WeenieDiff, TerrainDiff, LandblockInfoDiff>;

struct RecordChanges {
  std::optional<RecordDetail> detail;   // when both sides decode
  std::vector<DecodeFailure> failures;  // otherwise: the side or sides that did not
  friend bool operator==(const RecordChanges&, const RecordChanges&) = default;
};

// Decodes both payloads as `kind` and compares them. Type 0E payloads that are each exactly one
// weenie record compare as standalone weenies, all others as weenie tables.
RecordChanges compare_records(RecordKind kind, std::span<const std::uint8_t> old_payload,
                              std::span<const std::uint8_t> new_payload);

// ---- rendering ----

// One line per change, without indentation: "spell 12 added", "spell 3 name: \"A\" -> \"B\"",
// "weenie 4242 ints 25: 10 -> 20", "heights changed: 3 of 81", ... Values as compact JSON.
std::vector<std::string> text_lines(const RecordChanges& changes);

// The changes as one JSON object: "kind" and the kind's own keys, or "errors" when a side did not
// decode.
void write_json(quillmere_common::json::JsonWriter& w, const RecordChanges& changes);

}  // namespace quillmere_tools::record_diff
