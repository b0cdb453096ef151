#pragma once
// The commands write files through the library's whole-or-nothing writer.
#include "quillmere_tools/output_file.hpp"

namespace dat_tool {
using quillmere_tools::PendingFile;
using quillmere_tools::remove_pending_file_on_signals;
using quillmere_tools::write_file_whole;
}  // namespace dat_tool
