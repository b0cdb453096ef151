#include "quillmere_dat/container_walk.hpp"

#include <set>

#include <fmt/format.h>

#include "quillmere_dat/quoting.hpp"

namespace quillmere_dat {

using archive::NamespaceSpan;
using archive::QmaReader;
using archive::ResourceNamespace;

ChainResult<std::vector<NamespaceSpan>> select_spans(const QmaReader& reader, const std::filesystem::path& path,
                                                     std::optional<std::string_view> ns) {
  if (!ns) return reader.spans();
  auto label = ResourceNamespace::create(*ns);
  if (!label) return std::unexpected(ErrorChain::from(label.error()));
  for (const auto& span : reader.spans())
    if (span.ns == *label) return std::vector<NamespaceSpan>{span};
  return std::unexpected(ErrorChain::msg(fmt::format("Namespace {} not found in {}", *ns, quoted(path))));
}

std::string namespace_folder(const ResourceNamespace& ns) {
  std::string name(ns.as_str());
  for (auto& ch : name)
    if (ch == '/' || ch == ':' || ch == '\\') ch = '_';
  if (name == "." || name == "..") name.assign(name.size(), '_');
  return name;
}

std::expected<std::vector<std::string>, std::size_t> namespace_folders(const std::vector<NamespaceSpan>& spans) {
  std::vector<std::string> folders;
  std::set<std::string> taken;
  for (const auto& span : spans) {
    folders.push_back(namespace_folder(span.ns));
    if (!taken.insert(folders.back()).second) return std::unexpected(folders.size() - 1);
  }
  return folders;
}

ErrorChain out_of_order(const std::filesystem::path& path, const NamespaceSpan& span, std::uint32_t id,
                        std::uint32_t previous) {
  if (id == previous) return ErrorChain::from(DatError::duplicate_namespaced_id(std::string(span.ns.as_str()), id));
  return ErrorChain::msg(
      fmt::format("Index of {} is not sorted: {}:{:08X} follows {:08X}", quoted(path), span.ns.as_str(), id, previous));
}

std::string entry_file_name(std::uint32_t file_id, std::uint32_t type_id) {
  return fmt::format("{:08X}.{:X}", file_id, type_id);
}

}  // namespace quillmere_dat
