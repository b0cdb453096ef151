// store add: one DAT database or archive as a new version of the store.
#include "commands.hpp"
#include "container_kinds.hpp"
#include "quillmere_store/store.hpp"
#include "report_printer.hpp"
#include "temp_files.hpp"

namespace dat_tool {

// Opens the store, adds the file as a new version, and prints one summary line; any error from
// opening or adding returns before anything is printed.
Result<void> run_store_add(const StoreAddArgs& args, std::FILE* out) {
  QM_TRY(auto store, quillmere_store::Store::open(args.store));
  // The container kinds tell the store which formats it can read, and output_rules gets no input
  // file.
  QM_TRY(const auto v, store.add(args.path, {.label = args.label,
                                             .jobs = args.jobs,
                                             .kinds = container_kinds(),
                                             .rules = output_rules(nullptr)}));
  // The counts come from the added version and are only printed.
  make_printer(OutputFormat::Text, out)->document(no_json, [&](LineWriter& w) {
    w.line("Added {}: {} entries, {} of them new to the store; {} bytes added to the store", v.label, v.entries,
           v.new_entries, v.new_bytes);
  });
  return {};
}

}  // namespace dat_tool
