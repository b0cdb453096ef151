#pragma once
// The pieces of --json output that several commands share: an entry's identity and type, and
// documents that end with a line feed.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_common/json.hpp"

namespace dat_tool {

// "namespace" (label or null), "id", "id_hex", "type" and "type_label".
void entry_identity(quillmere_common::json::JsonWriter& w, std::optional<std::string_view> ns, std::uint32_t id,
                    std::uint32_t type);

// The members list and info write for an entry: its identity, then the facts its record holds.
void entry_members(quillmere_common::json::JsonWriter& w, std::optional<std::string_view> ns,
                   const quillmere_dat::Entry& e, const quillmere_dat::EntryFacts& facts);

// Writes `document` and a line feed.
void print_document(std::FILE* out, const std::string& document);

}  // namespace dat_tool

namespace quillmere_common::math {
struct Vector3;
}
namespace quillmere_dat::weenie {
struct Weenie;
}

namespace dat_tool {

// {"x": .., "y": .., "z": ..}, each float widened exactly.
void vector_value(quillmere_common::json::JsonWriter& w, const quillmere_common::math::Vector3& v);
// "class_id", "weenie_type", "name", "icon_id" and "properties": one object per key set, keyed
// by the property's code in decimal.
void weenie_members(quillmere_common::json::JsonWriter& w, const quillmere_dat::weenie::Weenie& weenie);

}  // namespace dat_tool
