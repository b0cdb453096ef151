// store checkout: one version written back, bit for bit, whole or not at all.
#include "commands.hpp"
#include "container_kinds.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_store/store.hpp"
#include "report_printer.hpp"
#include "temp_files.hpp"

namespace dat_tool {

Result<void> run_store_checkout(const StoreCheckoutArgs& args, std::FILE* out) {
  QM_TRY(const auto store, quillmere_store::Store::open(args.store));
  QM_TRY(const auto v, store.checkout(args.label, args.output, {.kinds = container_kinds(), .rules = output_rules(nullptr)}));
  make_printer(OutputFormat::Text, out)->document(no_json, [&](LineWriter& w) {
    w.line("Wrote {} to {} ({} bytes, SHA-256 {})", v.label, quillmere_dat::quoted(args.output), v.file_size,
           quillmere_dat::to_hex(v.sha256));
  });
  return {};
}

}  // namespace dat_tool
