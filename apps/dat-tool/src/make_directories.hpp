#pragma once
// The folders the commands that write entries create.
#include <filesystem>

#include "cli_error.hpp"

namespace dat_tool {

// Creates `dir` and its missing parents; "Failed to create directory {:?}" around the OS error.
Result<void> make_directories(const std::filesystem::path& dir);

}  // namespace dat_tool
