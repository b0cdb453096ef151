#include "commands.hpp"
#include "json_output.hpp"
#include "line_writer.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/provider.hpp"
#include "type_label.hpp"

namespace dat_tool {

using quillmere_dat::Provider;
using quillmere_dat::dat_namespace_label;
using quillmere_dat::parse_id_auto;
using quillmere_tools::json::JsonWriter;

namespace {

// {"found": false, "id": ..} for an ID the database lacks, else {"found": true, entry members}.
template <class Members>
void print_json(std::FILE* out, bool found, std::uint32_t id, Members&& members) {
  std::string doc;
  JsonWriter j(doc);
  j.begin_object().member("found", found);
  if (found) members(j);
  else j.id_members("id", id);
  j.end_object();
  print_document(out, doc);
}

}  // namespace

Result<void> run_info(const InfoArgs& args, std::FILE* out) {
  QM_TRY(auto provider, Provider::open(args.path));
  QM_TRY(const std::uint32_t id, parse_id_auto(args.id));
  LineWriter w(out);
  if (const auto* db = provider.dat()) {
    auto it = db->entries().find(id);
    const auto type = it == db->entries().end()
                          ? quillmere_dat::DatFileType::Unknown
                          : it->second.file_type_in_dat(quillmere_dat::dataset_kind(db->header()));
    if (args.json) {
      print_json(out, it != db->entries().end(), id, [&](JsonWriter& j) {
        dat_entry_members(j, dat_namespace_label(*db), it->second, static_cast<std::uint32_t>(type));
      });
      return {};
    }
    if (it == db->entries().end()) {
      w.line("File ID {:08X} not found.", id);
      return {};
    }
    const auto& e = it->second;
    w.line("File ID: {:08X}", e.id);
    w.line("Type:    {}", quillmere_dat::label(type));
    w.line("Size:    {}", e.size);
    w.line("Offset:  {:08X}", e.offset);
    w.line("Flags:   {:08X}", e.bit_flags);
    return {};
  }
  auto found = provider.get_qma_entry(args.ns, id);
  if (!found) return std::unexpected(Error::from(found.error()));
  const auto& e = **found;
  auto ns = e.namespace_id();
  if (!ns) return std::unexpected(Error::from(ns.error()));
  if (args.json) {
    print_json(out, true, id, [&](JsonWriter& j) { qma_entry_members(j, ns->as_str(), e); });
    return {};
  }
  w.line("Namespace: {}", ns->as_str());
  w.line("File ID:   {:08X}", e.file_id);
  w.line("Type:      {}", format_type_label(e.type_id));
  w.line("Size:      {}", e.size);
  w.line("Offset:    {:08X}", e.offset);
  w.line("Flags:     {:02X}", e.flags);
  w.line("Pruned:    {}", e.is_pruned());
  w.line("Compressed:{}", e.is_compressed());
  return {};
}

}  // namespace dat_tool
