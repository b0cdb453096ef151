// store init: a new, empty store.
#include "commands.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_store/store.hpp"
#include "report_printer.hpp"
#include "temp_files.hpp"

namespace dat_tool {

// A failed init returns before anything is printed, so the confirmation line appears only once the
// store exists.
Result<void> run_store_init(const StoreInitArgs& args, std::FILE* out) {
  QM_TRY_VOID(quillmere_store::Store::init(args.store, output_rules(nullptr)));
  make_printer(OutputFormat::Text, out)->document(no_json, [&](LineWriter& w) {
    w.line("Created an empty store in {}", quillmere_dat::quoted(args.store));
  });
  return {};
}

}  // namespace dat_tool
