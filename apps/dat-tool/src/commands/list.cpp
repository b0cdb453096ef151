#include "commands.hpp"
#include "json_output.hpp"
#include "line_writer.hpp"
#include "quillmere_dat/container_walk.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/provider.hpp"
#include "type_label.hpp"

namespace dat_tool {

using quillmere_dat::Provider;
using quillmere_dat::dat_namespace_label;
using quillmere_dat::for_each_index_record;
using quillmere_tools::json::JsonWriter;

// Streams one line per selected entry, text or a compact JSON object, so memory stays flat at
// any entry count.
Result<void> run_list(const ListArgs& args, std::FILE* out) {
  QM_TRY(auto provider, Provider::open(args.path));
  LineWriter w(out);
  std::string record;
  auto json_line = [&](auto&& members) {
    record.clear();
    JsonWriter j(record, JsonWriter::Style::Compact);
    j.begin_object();
    members(j);
    j.end_object();
    w.raw_line(record);
  };
  if (const auto* db = provider.dat()) {
    const auto kind = quillmere_dat::dataset_kind(db->header());
    const auto ns = dat_namespace_label(*db);
    for (std::uint32_t id : db->sorted_ids()) {
      const auto& e = db->entries().at(id);
      const auto type = e.file_type_in_dat(kind);
      if (!args.select.matches(id, static_cast<std::uint32_t>(type))) continue;
      if (args.json)
        json_line([&](JsonWriter& j) { dat_entry_members(j, ns, e, static_cast<std::uint32_t>(type)); });
      else
        w.line("{:08X} - {:<25} - Size: {:<10} - Offset: {:08X} - Flags: {:08X}", id, quillmere_dat::label(type),
               e.size, e.offset, e.bit_flags);
    }
    return {};
  }
  return for_each_index_record(*provider.qma(), [&](const quillmere_dat::archive::QmaEntry& e) -> Result<void> {
    auto ns = e.namespace_id();
    if (!ns) return std::unexpected(Error::from(ns.error()));
    if (!args.select.matches(e.file_id, e.type_id)) return {};
    if (args.json)
      json_line([&](JsonWriter& j) { qma_entry_members(j, ns->as_str(), e); });
    else
      w.line("{}:{:08X} - {:<28} - Size: {:<10} - Offset: {:08X} - Flags: {:02X}", ns->as_str(), e.file_id,
             format_type_label(e.type_id), e.size, e.offset, e.flags);
    return {};
  });
}

}  // namespace dat_tool
