#pragma once
// The commands write files through the library's rules (quillmere_tools/output_file.hpp); what
// is theirs alone is a payload's output, which may be standard output.
#include <filesystem>
#include <span>
#include <string>

#include "error.hpp"
#include "quillmere_tools/output_file.hpp"

namespace dat_tool {

using quillmere_tools::InputFile;
using quillmere_tools::OutputRules;
using quillmere_tools::PendingFile;
using quillmere_tools::refuse_input_as_output;
using quillmere_tools::remove_pending_file_on_signals;
using quillmere_tools::resolve_output;
using quillmere_tools::same_file;
using quillmere_tools::write_file_whole;

// A payload's output as export and extract take it: "-" is standard output (as for `unzip -p`,
// `tar -O`), anything else a file by the rules above.
inline bool names_standard_output(const std::filesystem::path& target) { return target.native() == "-"; }
Result<PendingFile> open_payload_output(const std::filesystem::path& target, const InputFile& input);
Result<void> write_payload(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                           const InputFile& input);
// A failed write of a payload output as the report shows it: standard output is named.
Error payload_write_error(const std::filesystem::path& target, const quillmere_dat::IoError& err);
// The payload output in a message: "standard output" or the quoted path.
std::string payload_destination(const std::filesystem::path& target);

}  // namespace dat_tool
