// sql: the entries and decoded records of a container as one SQLite database, written by the
// output rules (whole or not at all, never over an input). An entry whose record does not decode
// goes into the errors table and is told on standard error; the command then ends with status 1,
// the database written, as map does with the landblocks it leaves out.
#include <fmt/format.h>

#include "commands.hpp"
#include "container_kinds.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_sql/sql_export.hpp"
#include "quillmere_tools/output_file.hpp"
#include "report_printer.hpp"
#include "temp_files.hpp"

namespace dat_tool {

using quillmere_dat::quoted;

Result<void> run_sql(const SqlArgs& args, std::FILE* out) {
  QM_TRY(auto provider, open_provider(args.path));
  const auto input = input_file(args.path, provider);
  const auto failed = [&](Error e) {
    return std::unexpected(std::move(e).context(fmt::format("Failed to write {}", quoted(args.output))));
  };
  auto file = quillmere_tools::PendingFile::create(args.output, output_rules(&input));
  if (!file) return failed(Error::from_io(file.error()));
  // SQLite writes by name, so only a file it can make and rename will do.
  if (file->temp_path().empty())
    return failed(Error::msg("An SQLite database is written to a regular file, not a device, pipe or socket"));
  const quillmere_sql::SourceFacts source{args.path.string(), fmt::format("quillmere-tools {}", QM_VERSION)};
  const auto& container = provider.container();
  auto counts = quillmere_sql::write_database(
      container, args.path, file->temp_path(), source, {.walk = {.ns = args.ns, .select = args.select}, .jobs = args.jobs},
      [&](const quillmere_dat::WalkItem& item, const std::string& message) {
        fmt::print(stderr, "Left out entry {}: {}\n", quillmere_dat::entry_label(container, item.entry), message);
      });
  if (!counts) return failed(std::move(counts).error());
  if (auto c = file->commit(); !c) return failed(Error::from_io(c.error()));
  make_printer(OutputFormat::Text, out)->document(no_json, [&](LineWriter& w) {
    w.line("Wrote {} entries ({} records decoded, {} left out) to {}", counts->entries, counts->records, counts->errors,
           quoted(args.output));
  });
  if (counts->errors != 0)
    return std::unexpected(Error::msg(
        fmt::format("{} of {} entries could not be read or decoded; the errors table lists them", counts->errors,
                    counts->entries)));
  return {};
}

}  // namespace dat_tool
