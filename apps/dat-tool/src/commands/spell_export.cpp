/*
 * Builds a spell export from a container and writes it either to the output stream or to a file.
 * The arguments' fields, schools, categories and preset become a request, export_from reads the
 * spells of one namespace through the provider into a file model, and write_document renders it as
 * one text. With no output path the document is printed as is. With a path, the parent directories
 * are made, the document is written with the output rules for this input, and one summary line is
 * printed.
 */
#include "quillmere_records/spell_table/spell_query.hpp"

#include <fmt/format.h>

#include <system_error>

#include "commands.hpp"
#include "container_kinds.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_tools/output_file.hpp"
#include "report_printer.hpp"
#include "standard_output.hpp"
#include "temp_files.hpp"

namespace dat_tool {

using quillmere_dat::display;
using quillmere_tools::InputFile;
using quillmere_tools::write_file_whole;

namespace se = quillmere_records::spell_export;

Result<void> run_spell_export(const SpellExportArgs& args, std::FILE* out) {
  QM_TRY(auto provider, open_provider(args.path));
  // The parser accepted only the listed values; this conversion cannot fail on its output.
  auto request = se::make_request(args.fields, args.schools, args.categories, args.preset);
  // A failed request carries only a message string, which is wrapped here as an Error.
  if (!request) return std::unexpected(Error::msg(std::move(request).error()));
  QM_TRY(const se::SpellExportFile file, se::export_from(provider, args.ns, *request));
  std::string document = se::write_document(file);
  // The trailing newline makes the document end in a line break, whether it is printed or written.
  document.push_back('\n');

  if (!args.output) {
    write_report(out, document);
    return {};
  }
  const std::filesystem::path& target = *args.output;
  // A bare name such as spells.json has an empty parent, so nothing is created.
  if (const auto parent = target.parent_path(); !parent.empty()) {
    std::error_code ec;
    // The error_code overload reports through ec instead of throwing, and a folder that already
    // exists is not an error.
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return std::unexpected(Error::from_io(quillmere_dat::IoError::from_errno(ec.value()))
                                 .context(fmt::format("could not create {}", display(parent))));
  }
  // The output rules are given the input file here, unlike store add and store checkout, which
  // pass none.
  const InputFile input = input_file(args.path, provider);
  if (auto w = write_file_whole(target, document, output_rules(&input)); !w)
    return std::unexpected(Error::from_io(w.error()).context(fmt::format("could not write {}", display(target))));
  // The summary goes out only when a file was written, so printed output holds the document alone.
  make_printer(OutputFormat::Text, out)->document(no_json, [&](LineWriter& w) {
    w.line("wrote {} spells with {} fields to {}", file.spells.size(), file.fields.size(), display(target));
  });
  return {};
}

}  // namespace dat_tool
