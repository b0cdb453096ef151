/*
 * Shared helpers for the record diffs: add_if_changed keeps a ValueChange only when the two values
 * differ, value_lines turns those changes into text lines with compact JSON values, and
 * value_changes and numbers write them into a JSON object the caller has already opened.
 */
#include "quillmere_records/diff_values.hpp"

#include <fmt/format.h>

namespace quillmere_records::record_diff {

using quillmere_common::json::JsonWriter;
using quillmere_common::json::Value;
using quillmere_common::json::write_value;

void add_if_changed(std::vector<ValueChange>& out, std::string_view field, Value a, Value b) {
  if (a != b) out.push_back({std::string(field), std::move(a), std::move(b)});
}

std::string compact(const Value& v) {
  std::string out;
  JsonWriter w(out, JsonWriter::Style::Compact);
  write_value(w, v);
  return out;
}

// Each change gives one line of prefix, field, old and new; an empty prefix with id going from 1
// to 2 gives "id: 1 -> 2".
void value_lines(std::vector<std::string>& out, std::string_view prefix, const std::vector<ValueChange>& fields) {
  for (const auto& f : fields)
    out.push_back(fmt::format("{}{}: {} -> {}", prefix, f.field, compact(f.old_value), compact(f.new_value)));
}

void value_changes(JsonWriter& w, const std::vector<ValueChange>& fields) {
  // The "fields" key is written even when there are no changes, as an empty array.
  w.key("fields").begin_array();
  for (const auto& f : fields) {
    w.begin_object().member("field", f.field).key("old");
    write_value(w, f.old_value);
    w.key("new");
    write_value(w, f.new_value);
    w.end_object();
  }
  w.end_array();
}

void numbers(JsonWriter& w, std::string_view name, const std::vector<std::uint32_t>& values) {
  w.key(name).begin_array();
  for (auto v : values) w.number(v);
  w.end_array();
}

}  // namespace quillmere_records::record_diff
