#pragma once
// Write errors on standard output. stdio keeps only an error flag, not the reason, so the first
// failing write records its errno here and main reports it once the command has ended.
#include <cstdio>
#include <optional>
#include <string_view>

#include "cli_error.hpp"
#include "quillmere_dat/io_error.hpp"

namespace dat_tool {

// Records `err` unless an earlier error was recorded.
void note_standard_output_error(int err);
// Records errno when `out` is standard output and its error flag is set.
void check_report_stream(std::FILE* out);
// The first recorded error (0 when none).
int standard_output_errno();

// Writes `text` to the report stream, recording a failure.
void write_report(std::FILE* out, std::string_view text);

// "Failed to write to standard output" over the system's message.
Error standard_output_error(const quillmere_dat::IoError& err);

}  // namespace dat_tool
