/*
 * Reports one entry's facts, either as JSON members or as the container's own info lines. run_info
 * opens the container and picks the printer from the json flag. info_report works on the provider
 * and printer it is given.
 */
#include "command_reports.hpp"
#include "commands.hpp"
#include "container_kinds.hpp"
#include "json_output.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/provider.hpp"
#include "report_printer.hpp"
#include "type_label.hpp"

namespace dat_tool {

using quillmere_dat::parse_id_auto;
using quillmere_common::json::JsonWriter;

Result<void> run_info(const InfoArgs& args, std::FILE* out) {
  QM_TRY(auto provider, open_provider(args.path));
  return info_report(provider, args, *make_printer(args.json, out));
}

Result<void> info_report(const quillmere_dat::Provider& provider, const InfoArgs& args, ReportPrinter& printer) {
  QM_TRY(const std::uint32_t id, parse_id_auto(args.id));
  const auto& container = provider.container();
  auto entry = container.find(args.ns, id);
  // A container of one dataset answers for an ID it lacks; a namespaced one fails as lookups do.
  const bool missing = !entry && entry.error().kind() == quillmere_dat::DatError::Kind::NotFound;
  // So only a missing ID in a container without namespaces is reported as not found, with found
  // false and the ID; any other lookup failure is returned as an error.
  if (!entry && (container.namespaced() || !missing)) return std::unexpected(Error::from(entry.error()));
  printer.document(
          [&](JsonWriter& j) {
            j.begin_object().member("found", !missing);
            if (missing) {
              j.id_members("id", id);
            } else {
              const auto* ns = quillmere_dat::namespace_of(container, *entry);
              entry_members(j, ns ? std::optional(ns->as_str()) : std::nullopt, *entry, container.facts(*entry));
            }
            j.end_object();
          },
          [&](LineWriter& w) {
            if (missing) w.line("File ID {:08X} not found.", id);
            else
              for (const auto& line : container.info_lines(*entry)) w.raw_line(line);
          });
  return {};
}

}  // namespace dat_tool
