#pragma once
// The temporary files the commands are writing, removed when SIGINT, SIGTERM or SIGHUP ends the
// process. The library only reports them (quillmere_tools::TempFileTracker); the process-wide
// list and the handlers are the program's.
#include "quillmere_tools/output_file.hpp"

namespace dat_tool {

// Installs the handlers; main calls it once, before any command runs.
void remove_temp_files_on_signals();

// The rules every command writes with: `input` refused as the target, temporary files tracked.
quillmere_tools::OutputRules output_rules(const quillmere_tools::InputFile* input, bool seeks = false);

}  // namespace dat_tool
