#include "json_output.hpp"

#include "quillmere_dat/file_type.hpp"
#include "standard_output.hpp"

namespace dat_tool {

using quillmere_dat::type_label;
using quillmere_common::json::JsonWriter;

void entry_identity(JsonWriter& w, std::optional<std::string_view> ns, std::uint32_t id, std::uint32_t type) {
  w.key("namespace");
  if (ns) w.string(*ns);
  else w.null();
  w.id_members("id", id);
  w.member("type", type).member("type_label", type_label(type));
}

void entry_members(JsonWriter& w, std::optional<std::string_view> ns, const quillmere_dat::Entry& e,
                   const quillmere_dat::EntryFacts& f) {
  entry_identity(w, ns, e.id, e.type);
  w.member("size", f.size).member("offset", f.offset).member("flags", f.flags).member("compressed", f.compressed);
  if (f.pruned) w.member("pruned", *f.pruned);
  if (f.stored_size) w.member("stored_size", *f.stored_size);
  if (f.timestamp) w.member("timestamp", *f.timestamp);
  if (f.version) w.member("version", *f.version);
}

void print_document(std::FILE* out, const std::string& document) {
  write_report(out, document);
  write_report(out, "\n");
}

}  // namespace dat_tool

#include "quillmere_common/math.hpp"
#include "quillmere_dat/weenie.hpp"

namespace dat_tool {

void vector_value(JsonWriter& w, const quillmere_common::math::Vector3& v) {
  w.begin_object();
  w.member("x", static_cast<double>(v.x)).member("y", static_cast<double>(v.y)).member("z", static_cast<double>(v.z));
  w.end_object();
}

namespace {

template <class Map, class Value>
void key_set(JsonWriter& w, std::string_view name, const Map& map, Value&& value) {
  w.key(name).begin_object();
  for (const auto& [k, v] : map) {
    w.key(std::to_string(static_cast<std::uint32_t>(k)));
    value(v);
  }
  w.end_object();
}

}  // namespace

void weenie_members(JsonWriter& w, const quillmere_dat::weenie::Weenie& weenie) {
  w.id_members("class_id", weenie.class_id).member("weenie_type", weenie.weenie_type);
  w.key("name");
  if (auto name = weenie.name()) w.string(*name);
  else w.null();
  if (auto icon = weenie.icon_id()) w.id_members("icon_id", *icon);
  else w.key("icon_id").null().key("icon_id_hex").null();
  const auto& p = weenie.properties;
  w.key("properties").begin_object();
  key_set(w, "int", p.ints, [&](std::int32_t v) { w.number(v); });
  key_set(w, "int64", p.int64s, [&](std::int64_t v) { w.number(v); });
  key_set(w, "bool", p.bools, [&](bool v) { w.boolean(v); });
  key_set(w, "float", p.floats, [&](double v) { w.number(v); });
  key_set(w, "string", p.strings, [&](const std::string& v) { w.string(v); });
  key_set(w, "data_id", p.data_ids, [&](std::uint32_t v) { w.number(v); });
  key_set(w, "instance_id", p.instance_ids, [&](std::uint32_t v) { w.number(v); });
  w.end_object();
}

}  // namespace dat_tool
