#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "commands.hpp"
#include "container_kinds.hpp"
#include "json_output.hpp"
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
  auto id = parse_id_auto(args.id);
  if (!id) return std::unexpected(std::move(id).error());

  const Namespace ns = args.ns ? Namespace(*args.ns) : std::nullopt;
  auto payload = provider->get_file_in_namespace(ns, *id);
  auto weenie = payload ? Weenie::decode(*payload) : std::unexpected(std::move(payload).error());
  if (args.json) {
    Value::Object doc{{"id", Value{Value::FileId{*id}}}, {"decoded", Value{weenie.has_value()}}};
    if (weenie) std::ranges::move(quillmere_records::weenie::value_members(*weenie), std::back_inserter(doc));
    else doc.push_back({"error", Value{weenie.error().message()}});
    std::string text;
    JsonWriter j(text);
    write_value(j, Value{std::move(doc)});
    print_document(out, text);
    return {};
  }
  if (!weenie) {
    fmt::print(out, "Could not decode a Weenie record from ID {:08X}.\n", *id);
    return {};
  }

  const auto& props = weenie->properties;
  fmt::print(out, "File ID:         {:08X}\n", *id);
  fmt::print(out, "Weenie Class ID: {:08X}\n", weenie->class_id);
  fmt::print(out, "Weenie Type:     {}\n", weenie->weenie_type);
  if (auto name = weenie->name()) fmt::print(out, "Name:            {}\n", *name);
  if (auto icon = weenie->icon_id()) fmt::print(out, "Icon ID:         {:08X}\n", *icon);
  fmt::print(out, "Properties (Int):    {}\n", props.ints.size());
  fmt::print(out, "Properties (Float):  {}\n", props.floats.size());
  fmt::print(out, "Properties (String): {}\n", props.strings.size());
  fmt::print(out, "Properties (DID):    {}\n", props.data_ids.size());
  return {};
}

}  // namespace dat_tool
