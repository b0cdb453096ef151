/*
 * Creates a directory and its missing parents through the non-throwing create_directories
 * overload, and turns a set error code into the tool's error with the quoted path as context.
 */
#include "make_directories.hpp"

#include <system_error>

#include <fmt/format.h>

#include "quillmere_dat/quoting.hpp"

namespace dat_tool {

using quillmere_dat::quoted;

Result<void> make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(Error::from_io(quillmere_dat::IoError::from_errno(ec.value()))
                               .context(fmt::format("Failed to create directory {}", quoted(dir))));
  return {};
}

}  // namespace dat_tool
