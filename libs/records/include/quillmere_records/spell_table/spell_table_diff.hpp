#pragma once
// What changed inside two versions of the spell table: spells and spell sets added, removed or
// changed, each changed spell's fields valued as spell-export writes them.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quillmere_common/json.hpp"
#include "quillmere_records/diff_values.hpp"
#include "quillmere_records/spell_table/spell_export.hpp"
#include "quillmere_records/spell_table/spell_table.hpp"

namespace quillmere_records::record_diff {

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

SpellTableDiff diff_spell_tables(const spell_table::SpellTable& old_table, const spell_table::SpellTable& new_table);

// Every compared field of a spell in payload order; extras fields the spell's kind lacks are null.
spell_export::SpellObject spell_fields(const spell_table::SpellBase& spell);

// "spell 12 added", "spell 3 name: \"A\" -> \"B\"", "spell set 4 changed", ...
void append_lines(std::vector<std::string>& out, const SpellTableDiff& d);
// "kind": "spell_table" and the diff's keys.
void write_members(quillmere_common::json::JsonWriter& w, const SpellTableDiff& d);

struct RecordChanges;
// Both payloads decoded as spell tables and compared.
RecordChanges compare_spell_tables(std::span<const std::uint8_t> old_payload, std::span<const std::uint8_t> new_payload);

}  // namespace quillmere_records::record_diff
