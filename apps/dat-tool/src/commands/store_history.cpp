// store history: the versions in which one entry appeared, changed or was removed.
#include <algorithm>

#include <fmt/format.h>

#include "command_reports.hpp"
#include "commands.hpp"
#include "json_output.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_store/store.hpp"
#include "report_printer.hpp"

namespace dat_tool {

using quillmere_common::json::JsonWriter;

// The printer follows args.json, so the same report comes out either as JSON or as text.
Result<void> run_store_history(const StoreHistoryArgs& args, std::FILE* out) {
  QM_TRY(const auto store, quillmere_store::Store::open(args.store));
  return store_history_report(store, args, *make_printer(args.json, out));
}

Result<void> store_history_report(const quillmere_store::Store& store, const StoreHistoryArgs& args,
                                  ReportPrinter& report) {
  // An id that does not parse ends the command before the store is read.
  QM_TRY(const std::uint32_t id, quillmere_dat::parse_id_auto(args.id));
  QM_TRY(const auto history, store.history(args.ns, id));
  // With a namespace an entry reads as "ns:0000001A"; without one, id 0x1A reads as "0000001A".
  const std::string entry = history.ns ? fmt::format("{}:{:08X}", *history.ns, id) : fmt::format("{:08X}", id);
  // A history with no steps is an error rather than an empty report.
  if (history.steps.empty())
    return std::unexpected(
        Error::msg(fmt::format("No version in store {} holds {}", quillmere_dat::quoted(args.store), entry)));
  // The longest label sets the first column; with labels "v1" and "release" the width is 7, and
  // "v1" gets five spaces of padding.
  std::size_t width = 0;
  for (const auto& step : history.steps) width = std::max(width, step.label.size());
  auto* printer = &report;
  printer->begin([&](JsonWriter& j) {
    j.begin_object().key("namespace");
    if (history.ns) j.string(*history.ns);
    else j.null();
    j.id_members("id", id).key("versions").begin_array();
  });
  for (const auto& step : history.steps) {
    // A step with no payload hash shows "damaged" in text and null in JSON.
    const std::string digest = step.payload_sha256 ? quillmere_dat::to_hex(*step.payload_sha256) : std::string("damaged");
    printer->item(
        [&](JsonWriter& j) {
          j.begin_object().member("label", step.label).member("change", step.change);
          // Steps without a type carry only their label and change; size is read whenever type is
          // present.
          if (step.type) {
            j.member("type", *step.type).member("type_label", quillmere_dat::type_label(*step.type));
            j.member("size", *step.size).key("sha256");
            if (step.payload_sha256) j.string(digest);
            else j.null();
          }
          j.end_object();
        },
        [&](LineWriter& w) {
          // Columns are the padded label, the change padded to 7, the digest, the size
          // right-aligned in 10 and the type label.
          if (!step.type) w.line("{:<{}}  {}", step.label, width, step.change);
          else
            w.line("{:<{}}  {:<7}  {}  {:>10}  {}", step.label, width, step.change, digest, *step.size,
                   quillmere_dat::format_type_label(*step.type));
        });
  }
  // Only JSON needs closing here: the array and the object opened in begin.
  printer->end([](JsonWriter& j) { j.end_array().end_object(); }, no_text);
  return {};
}

}  // namespace dat_tool
