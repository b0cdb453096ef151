#pragma once
// The library's whole-container walk, and the folders the commands that write entries create.
#include <filesystem>

#include "error.hpp"
#include "quillmere_dat/container_walk.hpp"
#include "quillmere_dat/entry_stream.hpp"

namespace dat_tool {

using quillmere_dat::entry_file_name;
using quillmere_dat::entry_label;
using quillmere_dat::entry_path;
using quillmere_dat::for_each_index_record;
using quillmere_dat::for_each_span_record;
using quillmere_dat::index_order_error;
using quillmere_dat::namespace_folder;
using quillmere_dat::namespace_folders;
using quillmere_dat::select_spans;

// Creates `dir` and its missing parents; "Failed to create directory {:?}" around the OS error.
Result<void> make_directories(const std::filesystem::path& dir);

}  // namespace dat_tool
