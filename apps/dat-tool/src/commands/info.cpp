#include "commands.hpp"
#include "container_kinds.hpp"
#include "json_output.hpp"
#include "line_writer.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/provider.hpp"
#include "type_label.hpp"

namespace dat_tool {

using quillmere_dat::Provider;
using quillmere_dat::dat_namespace_label;
using quillmere_dat::parse_id_auto;
using quillmere_common::json::JsonWriter;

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
  QM_TRY(auto provider, open_provider(args.path));
  QM_TRY(const std::uint32_t id, parse_id_auto(args.id));
  const auto& container = provider.container();
  auto entry = container.find(args.ns, id);
  // A container of one dataset answers for an ID it lacks; a namespaced one fails as lookups do.
  const bool missing = !entry && entry.error().kind() == quillmere_dat::DatError::Kind::NotFound;
  if (!entry && (container.namespaced() || !missing)) return std::unexpected(Error::from(entry.error()));
  if (args.json) {
    print_json(out, !missing, id, [&](JsonWriter& j) {
      const auto* ns = quillmere_dat::namespace_of(container, *entry);
      entry_members(j, ns ? std::optional(ns->as_str()) : std::nullopt, *entry, container.facts(*entry));
    });
    return {};
  }
  LineWriter w(out);
  if (missing) {
    w.line("File ID {:08X} not found.", id);
    return {};
  }
  for (const auto& line : container.info_lines(*entry)) w.raw_line(line);
  return {};
}

}  // namespace dat_tool
