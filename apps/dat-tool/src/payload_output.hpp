#pragma once
// The commands write files through the library's rules (quillmere_tools/output_file.hpp); what
// is theirs alone is a payload's output, which may be standard output.
#include <filesystem>
#include <span>
#include <string>

#include "cli_error.hpp"
#include "quillmere_tools/output_file.hpp"

namespace dat_tool {

// A payload's output as export and extract take it: "-" is standard output (as for `unzip -p`,
// `tar -O`), anything else a file by the library's output rules. A name the command `made_up`
// (no -o) is a file in the current folder, written as unpack writes its files: whatever is at
// that name is replaced, never followed.
inline bool names_standard_output(const std::filesystem::path& target) { return target.native() == "-"; }
Result<quillmere_tools::PendingFile> open_payload_output(const std::filesystem::path& target,
                                                         const quillmere_tools::InputFile& input,
                                                         bool made_up = false);
Result<void> write_payload(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                           const quillmere_tools::InputFile& input, bool made_up = false);
// A failed write of a payload output as the report shows it: standard output is named.
Error payload_write_error(const std::filesystem::path& target, const quillmere_dat::IoError& err);
// The payload output in a message: "standard output" or the quoted path.
std::string payload_destination(const std::filesystem::path& target);

}  // namespace dat_tool
