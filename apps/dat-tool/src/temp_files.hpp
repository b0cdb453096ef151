#pragma once
// The temporary files the commands are writing, removed when SIGINT, SIGTERM or SIGHUP ends the
// process. The library only reports them (quillmere_tools::TempFileTracker); the process-wide
// list and the handlers are the program's.
#include "quillmere_tools/output_file.hpp"

namespace dat_tool {

// Installs the handlers; main calls it once, before any command runs.
void remove_temp_files_on_signals();

// An exception that ends the process from a thread the program does not own (oneTBB creates its
// workers from a thread of its own, and throws there when the system refuses one) is reported as
// the main thread would report it: "Error: Out of memory" or "Error: " and its message, the
// temporary files removed, and `failure_status`. Anything else still aborts.
void report_escaped_exceptions(int failure_status);

// The rules every command writes with: `input` refused as the target, temporary files tracked.
quillmere_tools::OutputRules output_rules(const quillmere_tools::InputFile* input, bool seeks = false);

}  // namespace dat_tool
