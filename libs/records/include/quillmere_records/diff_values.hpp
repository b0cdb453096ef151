#pragma once
// The machinery every family's record diff shares: a named value that differs, the walks that
// pair up two versions' keys and elements, and the text and JSON pieces the renderings share.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_common/json.hpp"

namespace quillmere_records::record_diff {

// One named value that differs; a side on which the value does not exist holds null.
struct ValueChange {
  std::string field;
  quillmere_common::json::Value old_value;
  quillmere_common::json::Value new_value;
  friend bool operator==(const ValueChange&, const ValueChange&) = default;
};

inline quillmere_common::json::Value u64(std::uint64_t v) { return quillmere_common::json::Value{v}; }

void add_if_changed(std::vector<ValueChange>& out, std::string_view field, quillmere_common::json::Value a,
                    quillmere_common::json::Value b);

// Keys of a hash map in ascending order.
template <class Map>
std::vector<typename Map::key_type> sorted_keys(const Map& map) {
  std::vector<typename Map::key_type> keys;
  keys.reserve(map.size());
  for (const auto& [key, value] : map) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Walks the ascending keys of two maps together, calling `only_old`, `only_new` or `both`.
template <class Map, class OnlyOld, class OnlyNew, class Both>
void merge_keys(const Map& old_map, const Map& new_map, OnlyOld&& only_old, OnlyNew&& only_new, Both&& both) {
  const auto a = sorted_keys(old_map), b = sorted_keys(new_map);
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i] < b[j])) {
      only_old(a[i++]);
    } else if (i == a.size() || b[j] < a[i]) {
      only_new(b[j++]);
    } else {
      both(a[i], old_map.at(a[i]), new_map.at(b[j]));
      ++i, ++j;
    }
  }
}

// The elements of `from` that have no equal left in `against`, counting repeats, in order.
template <class T>
std::vector<T> unmatched(const std::vector<T>& from, const std::vector<T>& against) {
  std::vector<bool> used(against.size(), false);
  std::vector<T> out;
  for (const auto& item : from) {
    bool found = false;
    for (std::size_t k = 0; k < against.size() && !found; ++k)
      if (!used[k] && against[k] == item) used[k] = found = true;
    if (!found) out.push_back(item);
  }
  return out;
}

// A value as compact JSON, as the text lines show it.
std::string compact(const quillmere_common::json::Value& v);
// "{prefix}{field}: {old} -> {new}" per change.
void value_lines(std::vector<std::string>& out, std::string_view prefix, const std::vector<ValueChange>& fields);
// "fields": [{"field", "old", "new"}, ...].
void value_changes(quillmere_common::json::JsonWriter& w, const std::vector<ValueChange>& fields);
// `name`: an array of numbers.
void numbers(quillmere_common::json::JsonWriter& w, std::string_view name, const std::vector<std::uint32_t>& values);

}  // namespace quillmere_records::record_diff
