/*
 * Turns command-line strings into a SpellExportRequest and runs an export against a data provider.
 * make_request parses fields, then schools, then the preset, and stops at the first unknown name
 * with a message naming it. export_from fetches the spell table file from the given namespace,
 * decodes it, releases the raw payload and hands the table to export_spell_table. Provider and
 * decode errors come back wrapped as an ErrorChain.
 */
#include "quillmere_records/spell_table/spell_query.hpp"

#include <fmt/format.h>

namespace quillmere_records::spell_export {

namespace st = spell_table;
using quillmere_dat::ErrorChain;

// Categories are numbers and are taken as given. The preset must always parse, so an empty or
// unknown preset string fails even when explicit fields would replace it.
std::expected<SpellExportRequest, std::string> make_request(std::span<const std::string> fields,
                                                            std::span<const std::string> schools,
                                                            std::vector<std::uint32_t> categories,
                                                            std::string_view preset) {
  SpellExportRequest req;
  for (const auto& f : fields) {
    auto v = parse_spell_field(f);
    if (!v) return std::unexpected(fmt::format("invalid spell field {}", f));
    req.fields.push_back(*v);
  }
  for (const auto& s : schools) {
    auto v = parse_spell_school(s);
    if (!v) return std::unexpected(fmt::format("invalid spell school {}", s));
    req.schools.push_back(*v);
  }
  req.categories = std::move(categories);
  auto parsed_preset = parse_spell_preset(preset);
  if (!parsed_preset) return std::unexpected(fmt::format("invalid field preset {}", preset));
  req.preset = *parsed_preset;
  return req;
}

quillmere_dat::ChainResult<SpellExportFile> export_from(const quillmere_dat::Provider& provider,
                                                        quillmere_dat::Namespace ns,
                                                        const SpellExportRequest& request) {
  // The file is looked up by the fixed spell-table file ID within the caller's namespace.
  auto payload = provider.get_file_in_namespace(ns, st::kSpellTableFileId);
  if (!payload) return std::unexpected(ErrorChain::from(payload.error()));
  auto table = st::SpellTable::decode(*payload);
  if (!table) return std::unexpected(ErrorChain::from(std::move(table).error()));
  // The payload can be large beside the table; it goes before the export is built.
  payload->clear();
  // shrink_to_fit after clear asks the vector to give back its capacity; clear alone would keep
  // the memory.
  payload->shrink_to_fit();
  return export_spell_table(*table, request);
}

}  // namespace quillmere_records::spell_export
