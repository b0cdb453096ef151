/*
 * Prints one record, looked up by file ID and optionally a namespace, decoded as a Weenie.
 * run_weenie opens the provider and passes it to weenie_report, which parses the ID, fetches the
 * payload, decodes it and writes one document, either as JSON members or as text lines. A fetch
 * error is folded into the same expected value as a decode error, so both print as a record that
 * was not decoded rather than failing the command.
 */
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "command_reports.hpp"
#include "commands.hpp"
#include "container_kinds.hpp"
#include "json_output.hpp"
#include "report_printer.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_records/weenie/weenie.hpp"
#include "quillmere_records/weenie/weenie_value.hpp"

namespace dat_tool {

using quillmere_dat::Namespace;
using quillmere_dat::parse_id_auto;
using quillmere_common::json::JsonWriter;
using quillmere_common::json::Value;
using quillmere_records::weenie::Weenie;

// Only opening the provider and parsing the ID fail the command: a missing or undecodable
// record is reported as one line (in JSON, "decoded": false and the error), and the run still
// succeeds.
Result<void> run_weenie(const WeenieArgs& args, std::FILE* out) {
  auto provider = open_provider(args.path);
  if (!provider) return std::unexpected(std::move(provider).error());
  return weenie_report(*provider, args, *make_printer(args.json, out));
}

Result<void> weenie_report(const quillmere_dat::Provider& provider_ref, const WeenieArgs& args, ReportPrinter& printer) {
  const auto* provider = &provider_ref;
  // An unparseable ID is the only failure weenie_report itself returns.
  auto id = parse_id_auto(args.id);
  if (!id) return std::unexpected(std::move(id).error());

  // Without a namespace argument, the lookup runs with an empty Namespace.
  const Namespace ns = args.ns ? Namespace(*args.ns) : std::nullopt;
  auto payload = provider->get_file_in_namespace(ns, *id);
  // A failed fetch becomes the decode result's error, so the printing below checks only weenie.
  auto weenie = payload ? Weenie::decode(*payload) : std::unexpected(std::move(payload).error());
  printer.document(
          [&](JsonWriter& j) {
            Value::Object doc;
            // The JSON starts with the ID and the decoded flag, then holds either the record's
            // members or the error message.
            quillmere_common::json::append_members(doc, "id", Value{Value::FileId{*id}}, "decoded",
                                                   Value{weenie.has_value()});
            if (weenie) std::ranges::move(quillmere_records::weenie::value_members(*weenie), std::back_inserter(doc));
            else quillmere_common::json::append_members(doc, "error", Value{weenie.error().message()});
            write_value(j, Value{std::move(doc)});
          },
          [&](LineWriter& w) {
            if (!weenie) {
              w.line("Could not decode a Weenie record from ID {:08X}.", *id);
              return;
            }
            const auto& props = weenie->properties;
            w.line("File ID:         {:08X}", *id);
            w.line("Weenie Class ID: {:08X}", weenie->class_id);
            w.line("Weenie Type:     {}", weenie->weenie_type);
            // The name and icon lines appear only when those values exist; the four property lines
            // give counts, not values.
            if (auto name = weenie->name()) w.line("Name:            {}", *name);
            if (auto icon = weenie->icon_id()) w.line("Icon ID:         {:08X}", *icon);
            w.line("Properties (Int):    {}", props.ints.size());
            w.line("Properties (Float):  {}", props.floats.size());
            w.line("Properties (String): {}", props.strings.size());
            w.line("Properties (DID):    {}", props.data_ids.size());
          });
  return {};
}

}  // namespace dat_tool
