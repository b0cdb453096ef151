/*
 * Exports the spell table of a container as a text document, sent either to the command's output
 * or to a file. run_spell_export opens the container and turns the argument strings into a
 * request. It then reads and decodes the spell table file from the chosen namespace and exports it
 * under that request. Written to a file, the document appears whole or not at all after any
 * missing parent folders are made, and a one-line count replaces it on the output.
 */
#include "quillmere_tools/spell_export.hpp"

#include <fmt/format.h>

#include <system_error>

#include "commands.hpp"
#include "output_file.hpp"
#include "provider.hpp"
#include "quoting.hpp"
#include "standard_output.hpp"

namespace dat_tool {

namespace se = quillmere_tools::spell_export;
namespace st = quillmere_dat::file_type::spell_table;

namespace {

// The parser accepted only the listed values; these conversions cannot fail on its output.
Result<se::SpellExportRequest> build_request(const SpellExportArgs& args) {
  // Fields and schools are converted in argument order and each is pushed as given, so repeats
  // stay. Categories pass through unconverted, and the first bad value ends the build.
  se::SpellExportRequest req;
  for (const auto& f : args.fields) {
    auto v = se::parse_spell_field(f);
    if (!v) return std::unexpected(Error::msg(fmt::format("invalid spell field {}", f)));
    req.fields.push_back(*v);
  }
  for (const auto& s : args.schools) {
    auto v = se::parse_spell_school(s);
    if (!v) return std::unexpected(Error::msg(fmt::format("invalid spell school {}", s)));
    req.schools.push_back(*v);
  }
  req.categories = args.categories;
  auto preset = se::parse_spell_preset(args.preset);
  if (!preset) return std::unexpected(Error::msg(fmt::format("invalid field preset {}", args.preset)));
  req.preset = *preset;
  return req;
}

}  // namespace

Result<void> run_spell_export(const SpellExportArgs& args, std::FILE* out) {
  QM_TRY(auto provider, Provider::open(args.path));
  QM_TRY(const auto request, build_request(args));

  // The payload and decoded table live only in this block, so neither is still held while the
  // document is built and written.
  se::SpellExportFile file;
  {
    auto payload = provider.get_file_in_namespace(args.ns, st::kSpellTableFileId);
    if (!payload) return std::unexpected(Error::from(payload.error()));
    auto table = st::decode_spell_table(*payload);
    if (!table) return std::unexpected(Error::from(quillmere_dat::DatError::bin_read(std::move(table).error())));
    payload->clear();
    payload->shrink_to_fit();
    file = se::export_spell_table(*table, request);
  }
  std::string document = se::write_document(file);
  // Both destinations receive the document with this closing newline.
  document.push_back('\n');

  if (!args.output) {
    write_report(out, document);
    return {};
  }
  const std::filesystem::path& target = *args.output;
  // A bare file name has an empty parent, so nothing is created for it.
  if (const auto parent = target.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return std::unexpected(Error::from_io(quillmere_dat::IoError::from_errno(ec.value()))
                                 .context(fmt::format("could not create {}", display(parent))));
  }
  const InputFile input(args.path, provider.file().fd());
  if (auto w = write_file_whole(target, document, {.input = &input}); !w)
    return std::unexpected(Error::from_io(w.error()).context(fmt::format("could not write {}", display(target))));
  // Only a file target prints this count; on the output the document alone is written.
  fmt::print(out, "wrote {} spells with {} fields to {}\n", file.spells.size(), file.fields.size(), display(target));
  return {};
}

}  // namespace dat_tool
