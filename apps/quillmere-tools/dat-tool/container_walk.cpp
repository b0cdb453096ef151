/*
 * Helpers shared by the commands that write or name entries: creating output folders, giving each
 * namespace a distinct folder, and naming entries for reports and manifest paths. Each failure
 * becomes the tool's Error, with a message naming the path involved.
 */
#include "container_walk.hpp"

#include <system_error>

#include <fmt/format.h>

#include "quoting.hpp"

namespace dat_tool {

Result<void> make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  // An existing folder is no error; the OS error number becomes the IoError under a context naming
  // the folder.
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(Error::from_io(quillmere_dat::IoError::from_errno(ec.value()))
                               .context(fmt::format("Failed to create directory {}", quoted(dir))));
  return {};
}

Result<std::vector<std::string>> namespace_folders(const std::vector<quillmere_dat::archive::NamespaceSpan>& spans,
                                                   const std::filesystem::path& path,
                                                   const std::filesystem::path& outdir) {
  auto folders = quillmere_dat::namespace_folders(spans);
  // The library's error is the index of a span whose folder collides. Verify passes an empty
  // outdir, so its message shows just the folder name.
  if (!folders)
    return std::unexpected(Error::msg(fmt::format("Two namespaces of {} unpack into the same folder {}", quoted(path),
                                                  quoted(outdir / namespace_folder(spans[folders.error()].ns)))));
  return std::move(*folders);
}

std::string entry_label(const quillmere_dat::EntryRef& entry) {
  const bool archived = std::holds_alternative<quillmere_dat::archive::QmaEntry>(entry.entry.record);
  // Any other entry, including an archive entry without a namespace, gets the bare ID: file ID
  // 0x1A2B becomes "00001A2B".
  if (archived && entry.ns) return fmt::format("{}:{:08X}", entry.ns->as_str(), entry.entry.file_id);
  return fmt::format("{:08X}", entry.entry.file_id);
}

std::string entry_path(const quillmere_dat::archive::ResourceNamespace* ns, std::uint32_t file_id, std::uint32_t type_id,
                       bool in_folder) {
  auto name = entry_file_name(file_id, type_id);
  // The folder joins with a literal '/' on every platform; without a namespace, in_folder changes
  // nothing.
  if (in_folder && ns) return namespace_folder(*ns) + "/" + name;
  return name;
}

std::string entry_path(const quillmere_dat::EntryRef& entry, bool in_folder) {
  return entry_path(entry.ns ? &*entry.ns : nullptr, entry.entry.file_id, entry.entry.type_id, in_folder);
}

}  // namespace dat_tool
