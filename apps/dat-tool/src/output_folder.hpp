#pragma once
// The folders the commands that write entries create, with their error messages.
#include <filesystem>
#include <string>

#include "cli_error.hpp"
#include "quillmere_tools/output_file.hpp"

namespace dat_tool {

// `dir` and its missing parents; "Failed to create directory {:?}" around the OS error.
Result<quillmere_tools::OutputFolder> open_output_folder(const std::filesystem::path& dir);
// The folder `name` inside `parent`, never through a link; the same message.
Result<quillmere_tools::OutputFolder> open_output_subfolder(const quillmere_tools::OutputFolder& parent,
                                                            const std::string& name);

}  // namespace dat_tool
