#pragma once
// What qma-pack and the Python module's pack share: the namespace entries get from the output's
// name, and an archive written whole or not at all.
#include <filesystem>
#include <string_view>

#include "quillmere_dat/archive/writer.hpp"
#include "quillmere_dat/error_chain.hpp"
#include "quillmere_tools/output_file.hpp"

namespace quillmere_tools {

// "eor/cell" when the output's file name, without its last extension, contains "cell" in any
// case; else "eor/portal".
std::string_view pack_namespace_for(const std::filesystem::path& output);

// "Failed to write QMA file" around a writer's error.
quillmere_dat::ErrorChain write_failed(const quillmere_dat::DatError& err);

// Writes the archive by the output rules (quillmere_tools/output_file.hpp): beside `output` and
// moved over it only once complete, so a failure leaves any earlier file at the output untouched
// and no half-written archive behind. Payloads are compressed on up to `jobs` threads. The
// archive's header is written last, so `rules.seeks` is set whatever the caller gave.
quillmere_dat::ChainResult<void> write_archive_whole(quillmere_dat::archive::QmaWriter& writer,
                                                     const std::filesystem::path& output, unsigned jobs,
                                                     OutputRules rules = {});

}  // namespace quillmere_tools
