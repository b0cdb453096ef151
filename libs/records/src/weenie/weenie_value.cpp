/*
 * Builds JSON values for weenies. value_members lays out one weenie's class, type, its name and
 * icon when present, and each property kind as a list keyed by numeric code. value sorts a table's
 * keys so its weenies appear in ascending key order. payload_value reads a payload as one weenie
 * when whole_weenie accepts it, else as a table.
 */
#include "quillmere_records/weenie/weenie_value.hpp"

#include <algorithm>
#include <vector>

namespace quillmere_records::weenie {

using quillmere_common::json::Value;

namespace {

Value property_value(std::int32_t v) { return Value{std::int64_t{v}}; }
Value property_value(std::int64_t v) { return Value{v}; }
Value property_value(std::uint32_t v) { return Value{std::uint64_t{v}}; }
Value property_value(double v) { return Value{v}; }
Value property_value(bool v) { return Value{v}; }
Value property_value(std::string_view v) { return Value{std::string(v)}; }

// Entries follow the map's own iteration order, each key reduced to its u32 code.
template <class Map>
Value key_set(const Map& map) {
  Value::NumberKeyed out;
  for (const auto& [k, v] : map) out.push_back({static_cast<std::uint32_t>(k), property_value(v)});
  return Value{std::move(out)};
}

}  // namespace

Value::Object value_members(const Weenie& weenie) {
  const auto name = weenie.name();
  const auto& p = weenie.properties;
  Value::Object members;
  // class_id and icon_id are written as file IDs; a missing icon still gives a FileId, holding no
  // id.
  quillmere_common::json::append_members(
      members, "class_id", Value{Value::FileId{weenie.class_id}}, "weenie_type", Value{std::uint64_t{weenie.weenie_type}},
      "name", name ? Value{std::string(*name)} : Value{nullptr}, "icon_id", Value{Value::FileId{weenie.icon_id()}},
      "properties",
      quillmere_common::json::object("int", key_set(p.ints), "int64", key_set(p.int64s), "bool", key_set(p.bools),
                                     "float", key_set(p.floats), "string", key_set(p.strings), "data_id",
                                     key_set(p.data_ids), "instance_id", key_set(p.instance_ids)));
  return members;
}

Value value(const WeenieTable& table) {
  std::vector<std::uint32_t> keys;
  keys.reserve(table.weenies.size());
  for (const auto& [k, w] : table.weenies) keys.push_back(k);
  // Sorting makes the order of weenies in the output independent of how table.weenies iterates.
  std::sort(keys.begin(), keys.end());
  Value::NumberKeyed weenies;
  for (const auto k : keys) weenies.push_back({k, Value{value_members(table.weenies.at(k))}});
  return quillmere_common::json::object("id", Value{Value::FileId{table.id}}, "weenies", Value{std::move(weenies)});
}

quillmere_dat::DatResult<Value> payload_value(std::span<const std::uint8_t> payload) {
  // Falls back to a table decode whenever the single-weenie read fails or leaves bytes over; only
  // the table decode's error is returned.
  if (auto w = whole_weenie(payload)) return Value{value_members(*w)};
  auto table = WeenieTable::decode(payload);
  if (!table) return std::unexpected(std::move(table).error());
  return value(*table);
}

}  // namespace quillmere_records::weenie
