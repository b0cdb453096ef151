// store verify: every object read back and checked, every version rebuilt and checked; one line
// per damaged object and version, then a summary.
#include <fmt/format.h>

#include "commands.hpp"
#include "container_kinds.hpp"
#include "quillmere_store/store.hpp"
#include "report_printer.hpp"

namespace dat_tool {

// Damage is printed as it is found, through the observer, before the summary; if anything was
// damaged, the command then fails after that summary has been printed.
Result<void> run_store_verify(const StoreVerifyArgs& args, std::FILE* out) {
  QM_TRY(const auto store, quillmere_store::Store::open(args.store));
  auto printer = make_printer(OutputFormat::Text, out);
  printer->begin(no_json);
  // start and advance are left empty, so no progress is shown; only the two damage callbacks write
  // lines.
  const quillmere_store::StoreVerifyObserver observer{
      .start = {},
      .damaged_object = [&](std::int64_t id,
                            const std::string& message) { printer->item(no_json, [&](LineWriter& w) { w.line("object {}: {}", id, message); }); },
      .damaged_version = [&](const std::string& label,
                             const std::string& message) { printer->item(no_json, [&](LineWriter& w) { w.line("version {}: {}", label, message); }); },
      .advance = {},
  };
  QM_TRY(const auto counts, store.verify(args.jobs, observer, container_kinds()));
  printer->end(no_json, [&](LineWriter& w) {
    w.line("Verified {} objects and {} versions: {} objects and {} versions damaged", counts.objects, counts.versions,
           counts.damaged_objects, counts.damaged_versions);
  });
  // Any nonzero damage count becomes an error after the summary, e.g. "2 of 50 objects and 0 of 3
  // versions are damaged".
  if (counts.damaged_objects != 0 || counts.damaged_versions != 0)
    return std::unexpected(Error::msg(fmt::format("{} of {} objects and {} of {} versions are damaged", counts.damaged_objects,
                                                  counts.objects, counts.damaged_versions, counts.versions)));
  return {};
}

}  // namespace dat_tool
