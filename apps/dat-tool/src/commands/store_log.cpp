// store log: the store's versions in the order they were added, each against the version before
// it of its dataset.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "command_reports.hpp"
#include "commands.hpp"
#include "quillmere_store/store.hpp"
#include "report_printer.hpp"

namespace dat_tool {

using quillmere_common::json::JsonWriter;

Result<void> run_store_log(const StoreLogArgs& args, std::FILE* out) {
  QM_TRY(const auto store, quillmere_store::Store::open(args.store));
  return store_log_report(store, *make_printer(args.json, out));
}

// Each version becomes one object in the JSON "versions" array and one text block; begin opens
// that array and end closes it, with no text summary.
Result<void> store_log_report(const quillmere_store::Store& store, ReportPrinter& report) {
  // If listing the versions fails, this returns before begin, so no partial document is printed.
  QM_TRY(const auto versions, store.versions());
  auto* printer = &report;
  printer->begin([](JsonWriter& j) { j.begin_object().key("versions").begin_array(); });
  bool first = true;
  for (const auto& v : versions) {
    printer->item(
        [&](JsonWriter& j) {
          j.begin_object().member("label", v.label).member("source_name", v.source_name).member("kind", v.kind);
          j.member("dataset", v.dataset).key("namespaces").begin_array();
          for (const auto& ns : v.namespaces) j.string(ns);
          j.end_array().member("entries", v.entries).member("file_size", v.file_size);
          j.member("sha256", quillmere_dat::to_hex(v.sha256)).member("added", v.added).member("removed", v.removed);
          j.member("changed", v.changed).member("new_entries", v.new_entries).member("new_bytes", v.new_bytes);
          j.member("added_at", v.added_at).end_object();
        },
        [&](LineWriter& w) {
          // std::exchange returns the old flag and clears it, so blocks are separated by one blank
          // line: for three versions the output is block, blank, block, blank, block.
          if (!std::exchange(first, false)) w.line("");
          w.line("{}", v.label);
          w.line("  Source:      {}", v.source_name);
          w.line("  Kind:        {}", v.kind);
          // An empty namespace list prints "(none)"; otherwise the names are joined with commas,
          // e.g. "a, b".
          w.line("  Namespaces:  {}", v.namespaces.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(v.namespaces, ", ")));
          w.line("  Entries:     {} (added {}, removed {}, changed {})", v.entries, v.added, v.removed, v.changed);
          w.line("  File size:   {}", v.file_size);
          w.line("  SHA-256:     {}", quillmere_dat::to_hex(v.sha256));
          w.line("  New:         {} entries, {} bytes", v.new_entries, v.new_bytes);
          w.line("  Added at:    {}", v.added_at);
        });
  }
  printer->end([](JsonWriter& j) { j.end_array().end_object(); }, no_text);
  return {};
}

}  // namespace dat_tool
