/*
 * Opens output folders through the library's OutputFolder and wraps any I/O failure in one message
 * that names the folder. For a subfolder, the folder named is the parent's path joined with the
 * name.
 */
#include "output_folder.hpp"

#include <fmt/format.h>

#include "quillmere_dat/quoting.hpp"

namespace dat_tool {

using quillmere_dat::quoted;
using quillmere_tools::OutputFolder;

namespace {

Error folder_error(const std::filesystem::path& dir, const quillmere_dat::IoError& err) {
  return Error::from_io(err).context(fmt::format("Failed to create directory {}", quoted(dir)));
}

}  // namespace

Result<OutputFolder> open_output_folder(const std::filesystem::path& dir) {
  auto folder = OutputFolder::open(dir);
  if (!folder) return std::unexpected(folder_error(dir, folder.error()));
  return std::move(*folder);
}

Result<OutputFolder> open_output_subfolder(const OutputFolder& parent, const std::string& name) {
  auto folder = parent.subfolder(name);
  // This joined path serves only the message; the open itself goes through the parent folder.
  if (!folder) return std::unexpected(folder_error(parent.path() / name, folder.error()));
  return std::move(*folder);
}

}  // namespace dat_tool
