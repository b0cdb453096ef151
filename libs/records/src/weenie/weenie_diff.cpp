/*
 * Compares weenies, singly or in tables, and renders the result as text lines or JSON.
 * diff_key_set merges two ordered property maps of one kind into added, removed and changed
 * entries. diff_weenies compares class_id and weenie_type, then runs diff_key_set over all seven
 * property kinds. diff_weenie_tables pairs the tables' weenies by key with merge_keys and keeps
 * only the weenies that differ. compare_weenies first tries both payloads as standalone weenies
 * and otherwise decodes them as tables.
 */
#include "quillmere_records/weenie/weenie_diff.hpp"

#include <bit>

#include <fmt/format.h>

#include "quillmere_records/record_diff.hpp"

namespace quillmere_records::record_diff {

using quillmere_common::json::JsonWriter;
using quillmere_common::json::Value;
using quillmere_common::json::write_value;
using weenie::Weenie;
using weenie::WeenieTable;
using weenie::whole_weenie;

namespace {

// Each overload turns one property map's value type into a JSON value: signed ints widen to int64,
// unsigned IDs to uint64, and strings are copied out of their view.
Value property_value(std::int32_t v) { return Value{std::int64_t{v}}; }
Value property_value(std::int64_t v) { return Value{v}; }
Value property_value(bool v) { return Value{v}; }
Value property_value(double v) { return Value{v}; }
Value property_value(std::string_view v) { return Value{std::string(v)}; }
Value property_value(std::uint32_t v) { return Value{std::uint64_t{v}}; }

// Both maps are ordered by key code.
template <class Map>
void diff_key_set(std::string_view key_set, const Map& a, const Map& b, std::vector<PropertyChange>& out) {
  using Kind = PropertyChange::Kind;
  // Each key is reduced to its numeric code, both for the ordering test and for the code stored in
  // the reported change.
  auto code = [](auto key) { return static_cast<std::uint32_t>(key); };
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() || j != b.end()) {
    // Takes from a when b is exhausted or a's code is smaller, because that code exists only in
    // the old map. Example: a with codes 1 and 3 against b with 3 and 4 gives 1 removed, 3
    // compared and 4 added.
    if (j == b.end() || (i != a.end() && code(i->first) < code(j->first))) {
      out.push_back({Kind::Removed, key_set, code(i->first), property_value(i->second), Value{nullptr}});
      ++i;
    } else if (i == a.end() || code(j->first) < code(i->first)) {
      out.push_back({Kind::Added, key_set, code(j->first), Value{nullptr}, property_value(j->second)});
      ++j;
    } else {
      // Floats by their bits: a NaN that stays the same NaN is no change.
      bool same;
      // Because the comparison is on bits, -0.0 against 0.0 counts as changed even though == would
      // call the two equal.
      if constexpr (std::is_same_v<typename Map::mapped_type, double>)
        same = std::bit_cast<std::uint64_t>(i->second) == std::bit_cast<std::uint64_t>(j->second);
      else
        same = i->second == j->second;
      if (!same) out.push_back({Kind::Changed, key_set, code(i->first), property_value(i->second), property_value(j->second)});
      // The codes match in both maps, so both iterators advance together.
      ++i, ++j;
    }
  }
}

// Top-level field changes come first, then one line per property change. The prefix names the
// weenie inside a table and is empty for a standalone weenie.
void weenie_lines(std::vector<std::string>& out, std::string_view prefix, const WeenieDiff& d) {
  value_lines(out, prefix, d.fields);
  for (const auto& p : d.properties) {
    switch (p.kind) {
      case PropertyChange::Kind::Added:
        out.push_back(fmt::format("{}{} {} added: {}", prefix, p.key_set, p.code, compact(p.new_value)));
        break;
      case PropertyChange::Kind::Removed:
        out.push_back(fmt::format("{}{} {} removed: {}", prefix, p.key_set, p.code, compact(p.old_value)));
        break;
      case PropertyChange::Kind::Changed:
        out.push_back(fmt::format("{}{} {}: {} -> {}", prefix, p.key_set, p.code, compact(p.old_value), compact(p.new_value)));
        break;
    }
  }
}

void weenie_json(JsonWriter& w, const WeenieDiff& d) {
  value_changes(w, d.fields);
  w.key("properties").begin_array();
  for (const auto& p : d.properties) {
    w.begin_object().member("change", kind_name(p.kind)).member("key_set", p.key_set).member("code", p.code);
    // An added property has no old value and a removed one has no new value, so those members are
    // left out rather than written as null.
    if (p.kind != PropertyChange::Kind::Added) write_value(w.key("old"), p.old_value);
    if (p.kind != PropertyChange::Kind::Removed) write_value(w.key("new"), p.new_value);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

std::string_view kind_name(PropertyChange::Kind kind) {
  switch (kind) {
    case PropertyChange::Kind::Added: return "added";
    case PropertyChange::Kind::Removed: return "removed";
    case PropertyChange::Kind::Changed: return "changed";
  }
  // This return is reached only for a value outside the three enumerators.
  return "changed";
}

WeenieDiff diff_weenies(const Weenie& a, const Weenie& b) {
  WeenieDiff d;
  // class_id and weenie_type are recorded before any property, so they lead both the text and the
  // JSON output.
  add_if_changed(d.fields, "class_id", u64(a.class_id), u64(b.class_id));
  add_if_changed(d.fields, "weenie_type", u64(a.weenie_type), u64(b.weenie_type));
  const auto& p = a.properties;
  const auto& q = b.properties;
  diff_key_set("ints", p.ints, q.ints, d.properties);
  diff_key_set("int64s", p.int64s, q.int64s, d.properties);
  diff_key_set("bools", p.bools, q.bools, d.properties);
  diff_key_set("floats", p.floats, q.floats, d.properties);
  diff_key_set("strings", p.strings, q.strings, d.properties);
  diff_key_set("data_ids", p.data_ids, q.data_ids, d.properties);
  diff_key_set("instance_ids", p.instance_ids, q.instance_ids, d.properties);
  return d;
}

WeenieTableDiff diff_weenie_tables(const WeenieTable& a, const WeenieTable& b) {
  WeenieTableDiff d;
  add_if_changed(d.fields, "id", u64(a.id), u64(b.id));
  merge_keys(
      a.weenies, b.weenies, [&](std::uint32_t key) { d.removed.push_back(key); },
      [&](std::uint32_t key) { d.added.push_back(key); },
      [&](std::uint32_t key, const Weenie& x, const Weenie& y) {
        auto w = diff_weenies(x, y);
        // A weenie with no field or property change is left out of changed entirely.
        if (!w.empty()) d.changed.emplace_back(key, std::move(w));
      });
  return d;
}

void append_lines(std::vector<std::string>& out, const WeenieTableDiff& d) {
  value_lines(out, "table ", d.fields);
  for (auto key : d.added) out.push_back(fmt::format("weenie {} added", key));
  for (auto key : d.removed) out.push_back(fmt::format("weenie {} removed", key));
  for (const auto& [key, w] : d.changed) weenie_lines(out, fmt::format("weenie {} ", key), w);
}

void append_lines(std::vector<std::string>& out, const WeenieDiff& d) { weenie_lines(out, "", d); }

void write_members(JsonWriter& w, const WeenieTableDiff& d) {
  w.member("kind", "weenie_table");
  value_changes(w, d.fields);
  numbers(w, "added", d.added);
  numbers(w, "removed", d.removed);
  w.key("changed").begin_array();
  for (const auto& [key, diff] : d.changed) {
    w.begin_object().member("key", key);
    weenie_json(w, diff);
    w.end_object();
  }
  w.end_array();
}

void write_members(JsonWriter& w, const WeenieDiff& d) {
  w.member("kind", "weenie");
  weenie_json(w, d);
}

RecordChanges compare_weenies(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // A payload counts as a standalone weenie only if whole_weenie decodes it with no bytes left
  // over. Both payloads must pass; otherwise both are decoded as WeenieTable and compared through
  // compare_decoded.
  auto x = whole_weenie(a), y = whole_weenie(b);
  if (x && y) return RecordChanges{RecordDetail{diff_weenies(*x, *y)}, {}};
  return compare_decoded("WeenieTable", WeenieTable::decode(a), WeenieTable::decode(b),
                         [](const auto& p, const auto& q) { return RecordDetail{diff_weenie_tables(p, q)}; });
}

}  // namespace quillmere_records::record_diff
