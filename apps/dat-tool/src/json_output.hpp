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
