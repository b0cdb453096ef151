#include "commands.hpp"
#include "container_kinds.hpp"
#include "json_output.hpp"
#include "quillmere_dat/entry_walk.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/provider.hpp"
#include "report_printer.hpp"
#include "type_label.hpp"

namespace dat_tool {

using quillmere_common::json::JsonWriter;

// Streams one record per selected entry, a text line or a compact JSON object, so memory stays
// flat at any entry count.
Result<void> run_list(const ListArgs& args, std::FILE* out) {
  QM_TRY(auto provider, open_provider(args.path));
  const auto& container = provider.container();
  auto printer = make_printer(args.json, out);
  std::string line;
  // Every namespace, whatever --namespace says: list shows the whole container.
  QM_TRY(auto walk, quillmere_dat::EntryWalk::open(container, args.path, {.select = args.select, .salvage = true}));
  for (;;) {
    QM_TRY(auto item, walk.next());
    if (!item) return {};
    if (item->namespace_error) return std::unexpected(Error::from(*item->namespace_error));
    printer->record(
        [&](JsonWriter& j) {
          j.begin_object();
          entry_members(j, item->ns ? std::optional(item->ns->as_str()) : std::nullopt, item->entry,
                        container.facts(item->entry));
          j.end_object();
        },
        [&](LineWriter& w) {
          line.clear();
          container.list_line(item->entry, line);
          w.raw_line(line);
        });
  }
}

}  // namespace dat_tool
