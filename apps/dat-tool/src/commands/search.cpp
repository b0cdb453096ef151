// search: full-text search over the decoded records' text, in a database sql wrote (only read)
// or in a container, indexed in memory for the run. One line per hit, best first.
#include <fmt/format.h>

#include "command_reports.hpp"
#include "commands.hpp"
#include "container_kinds.hpp"
#include "quillmere_sql/search.hpp"
#include "report_printer.hpp"

namespace dat_tool {

using quillmere_common::json::JsonWriter;

Result<void> run_search(const SearchArgs& args, std::FILE* out) {
  std::uint64_t left_out = 0;
  auto index = [&]() -> Result<quillmere_sql::SearchIndex> {
    if (quillmere_sql::is_sqlite_file(args.path)) return quillmere_sql::SearchIndex::open_database(args.path);
    QM_TRY(auto provider, open_provider(args.path));
    const auto& container = provider.container();
    // Records that do not decode are left out of the search, as sql leaves them out of its tables,
    // and as there, the answer is given and the status says it is not the whole one.
    return quillmere_sql::SearchIndex::index_container(
        container, args.path, {.walk = {.ns = args.ns}, .jobs = args.jobs},
        [&](const quillmere_dat::WalkItem& item, const std::string& message) {
          fmt::print(stderr, "Left out entry {}: {}\n", quillmere_dat::entry_label(container, item.entry), message);
          ++left_out;
        });
  }();
  if (!index) return std::unexpected(std::move(index).error());
  QM_TRY_VOID(search_report(*index, args, *make_printer(args.json, out)));
  if (left_out != 0)
    return std::unexpected(Error::msg(fmt::format(
        "{} {} could not be read or decoded; the search left {} out", left_out, left_out == 1 ? "entry" : "entries",
        left_out == 1 ? "it" : "them")));
  return {};
}

Result<void> search_report(const quillmere_sql::SearchIndex& index, const SearchArgs& args, ReportPrinter& report) {
  QM_TRY(const auto hits, index.search(args.query, {.kind = args.kind, .limit = args.limit}));
  auto* printer = &report;
  printer->begin([](JsonWriter& j) { j.begin_object().key("hits").begin_array(); });
  for (const auto& hit : hits)
    printer->item(
        [&](JsonWriter& j) {
          j.begin_object().member("kind", hit.kind).id_members("id", hit.id).member("field", hit.field);
          j.member("snippet", hit.snippet).end_object();
        },
        [&](LineWriter& w) { w.line("{} {:08X} {}: {}", hit.kind, hit.id, hit.field, hit.snippet); });
  printer->end([](JsonWriter& j) { j.end_array().end_object(); }, no_text);
  return {};
}

}  // namespace dat_tool
