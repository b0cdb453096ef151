/*
 * Writes the JSON members that the entry commands share, and prints finished documents.
 * entry_members writes the identity members first, then the facts every entry has, then each
 * optional fact only when it holds a value.
 */
#include "json_output.hpp"

#include "quillmere_dat/file_type.hpp"
#include "standard_output.hpp"

namespace dat_tool {

using quillmere_dat::type_label;
using quillmere_common::json::JsonWriter;

void entry_identity(JsonWriter& w, std::optional<std::string_view> ns, std::uint32_t id, std::uint32_t type) {
  w.key("namespace");
  // An absent namespace is written as null, so the "namespace" key is always present.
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
