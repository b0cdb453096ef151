#pragma once
// The spell export as spell-export and the Python module run it: a request from option names,
// and the document's values from a container's spell table.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_dat/provider.hpp"
#include "quillmere_records/spell_table/spell_export.hpp"

namespace quillmere_records::spell_export {

// A request from field, school and preset names as the options spell them ("base-mana", "war",
// "minimal"). The error names the first unknown value: "invalid spell field {}", "invalid spell
// school {}" or "invalid field preset {}".
std::expected<SpellExportRequest, std::string> make_request(std::span<const std::string> fields,
                                                            std::span<const std::string> schools,
                                                            std::vector<std::uint32_t> categories,
                                                            std::string_view preset);

// Fetches the spell table from `provider`, decodes it and exports it; a table that does not
// decode fails as a binary read error.
quillmere_dat::ChainResult<SpellExportFile> export_from(const quillmere_dat::Provider& provider,
                                                        quillmere_dat::Namespace ns,
                                                        const SpellExportRequest& request);

}  // namespace quillmere_records::spell_export
