#pragma once
// The library's whole-container walk, and the folders the commands that write entries create.
#include <filesystem>
#include <string>
#include <vector>

#include "error.hpp"
#include "quillmere_dat/container_walk.hpp"
#include "quillmere_dat/entry_stream.hpp"

namespace dat_tool {

using quillmere_dat::entry_file_name;
using quillmere_dat::for_each_index_record;
using quillmere_dat::for_each_span_record;
using quillmere_dat::namespace_folder;
using quillmere_dat::index_order_error;
using quillmere_dat::select_spans;

// Creates `dir` and its missing parents; "Failed to create directory {:?}" around the OS error.
Result<void> make_directories(const std::filesystem::path& dir);

// The folder of each span when several unpack side by side; refused when two labels would share
// one ("Two namespaces of {:?} unpack into the same folder {:?}", the folder under `outdir`).
Result<std::vector<std::string>> namespace_folders(const std::vector<quillmere_dat::archive::NamespaceSpan>& spans,
                                                   const std::filesystem::path& path,
                                                   const std::filesystem::path& outdir);

// "{ID:08X}" for a DAT entry, "{namespace}:{ID:08X}" for an archive entry.
std::string entry_label(const quillmere_dat::EntryRef& entry);
// Where unpack writes the entry, relative to its folder: "{ID:08X}.{TYPE:X}", under the
// namespace's folder when `in_folder`.
std::string entry_path(const quillmere_dat::archive::ResourceNamespace* ns, std::uint32_t file_id, std::uint32_t type_id,
                       bool in_folder);
std::string entry_path(const quillmere_dat::EntryRef& entry, bool in_folder);

}  // namespace dat_tool
