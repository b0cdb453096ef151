#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "container_kinds.hpp"
#include "json_output.hpp"
#include "report_printer.hpp"
#include "quillmere_dat/entry_walk.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_records/registry.hpp"
#include "quillmere_records/weenie/weenie.hpp"

namespace dat_tool {

using quillmere_dat::Provider;
using quillmere_dat::parse_id_auto;
using quillmere_common::json::JsonWriter;

namespace {

using quillmere_records::weenie::WeenieTable;

// The weenie tables, in walk order: a DAT ID carries its kind in its high byte, an archive
// record in its type, the weenie family's type code either way. A walk that cannot read on ends
// the list there.
std::vector<quillmere_dat::WalkItem> table_candidates(const Provider& provider, const std::filesystem::path& path) {
  std::vector<quillmere_dat::WalkItem> out;
  const auto& container = provider.container();
  const std::uint32_t table_type = quillmere_records::family(quillmere_records::Family::Weenies).type;
  auto walk = quillmere_dat::EntryWalk::open(container, path, {.salvage = true});
  if (!walk) return out;
  for (;;) {
    auto next = walk->next();
    if (!next || !*next) return out;
    const auto& e = (*next)->entry;
    // A record naming no valid namespace cannot be looked up: it is passed over.
    if ((*next)->namespace_error) continue;
    if ((container.namespaced() ? e.type : e.id >> 24) == table_type) out.push_back(std::move(**next));
  }
}

}  // namespace

// Damaged tables only shrink the search: fetch and decode failures are skipped silently.
Result<void> run_weenie_find(const WeenieFindArgs& args, std::FILE* out) {
  auto provider = open_provider(args.path);
  if (!provider) return std::unexpected(std::move(provider).error());
  auto wcid = parse_id_auto(args.wcid);
  if (!wcid) return std::unexpected(std::move(wcid).error());

  const auto candidates = table_candidates(*provider, args.path);
  const auto& container = provider->container();
  auto printer = make_printer(args.json, out);
  printer->begin([&](JsonWriter& j) {
    j.begin_object().member("wcid", *wcid).member("tables_scanned", candidates.size()).key("hits").begin_array();
  });
  printer->item(no_json, [&](LineWriter& w) {
    w.line("Scanning {} table files (0x0E prefix) for WCID {}...", candidates.size(), *wcid);
  });

  std::size_t hits = 0;
  for (const auto& c : candidates) {
    auto payload = container.read_payload(c.entry);
    if (!payload) continue;
    auto table = WeenieTable::decode(*payload);
    if (!table) continue;
    auto found = table->weenies.find(*wcid);
    if (found == table->weenies.end()) continue;
    const auto& weenie = found->second;
    ++hits;
    // Archive entries name their namespace; a DAT database's tables are named by ID alone.
    const auto label = container.namespaced() && c.ns ? std::optional(c.ns->as_str()) : std::nullopt;
    printer->item(
        [&](JsonWriter& j) {
          j.begin_object().key("namespace");
          if (label) j.string(*label);
          else j.null();
          j.id_members("id", c.entry.id).id_members("class_id", weenie.class_id).member("weenie_type", weenie.weenie_type);
          j.key("name");
          if (auto name = weenie.name()) j.string(*name);
          else j.null();
          j.end_object();
        },
        [&](LineWriter& w) {
          w.line("Hit in table {}", quillmere_dat::entry_label(container, c.entry));
          w.line("  Entry WCID: {:08X}", weenie.class_id);
          w.line("  WeenieType: {}", weenie.weenie_type);
          if (auto name = weenie.name()) w.line("  Name: {}", *name);
        });
  }
  printer->end([](JsonWriter& j) { j.end_array().end_object(); },
               [&](LineWriter& w) {
                 if (hits == 0) w.line("No WCID {} entries found in scan-able table files (0x0E range).", *wcid);
               });
  return {};
}

}  // namespace dat_tool
