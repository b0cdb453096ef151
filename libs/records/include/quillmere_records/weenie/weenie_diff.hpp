#pragma once
// What changed inside two versions of a weenie table or a standalone weenie: the weenies added,
// removed or changed, and each changed weenie's fields and properties.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere_common/json.hpp"
#include "quillmere_records/diff_values.hpp"
#include "quillmere_records/weenie/weenie.hpp"

namespace quillmere_records::record_diff {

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

WeenieDiff diff_weenies(const weenie::Weenie& old_weenie, const weenie::Weenie& new_weenie);

struct WeenieTableDiff {
  std::vector<ValueChange> fields;                            // the table's own id
  std::vector<std::uint32_t> added, removed;                  // ascending keys
  std::vector<std::pair<std::uint32_t, WeenieDiff>> changed;  // ascending keys
  friend bool operator==(const WeenieTableDiff&, const WeenieTableDiff&) = default;
};

WeenieTableDiff diff_weenie_tables(const weenie::WeenieTable& old_table, const weenie::WeenieTable& new_table);

// "weenie 4242 added", "weenie 4242 ints 25: 10 -> 20", "class_id: 1 -> 2", ...
void append_lines(std::vector<std::string>& out, const WeenieTableDiff& d);
void append_lines(std::vector<std::string>& out, const WeenieDiff& d);
// "kind": "weenie_table" or "weenie" and the diff's keys.
void write_members(quillmere_common::json::JsonWriter& w, const WeenieTableDiff& d);
void write_members(quillmere_common::json::JsonWriter& w, const WeenieDiff& d);

struct RecordChanges;
// Payloads that are each exactly one weenie record compare as standalone weenies, all others as
// weenie tables.
RecordChanges compare_weenies(std::span<const std::uint8_t> old_payload, std::span<const std::uint8_t> new_payload);

}  // namespace quillmere_records::record_diff
