#include "quillmere_dat/container_walk.hpp"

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

std::string entry_file_name(std::uint32_t file_id, std::uint32_t type_id) {
  return fmt::format("{:08X}.{:X}", file_id, type_id);
}

IndexBlock read_index_block(const QmaReader& reader, std::uint32_t first, std::uint32_t count) {
  IndexBlock out;
  auto block = reader.read_entries(first, count);
  if (block) {
    out.entries = std::move(*block);
    return out;
  }
  for (std::uint32_t i = first; i < first + count; ++i) {
    auto one = reader.read_entry_at(i);
    if (!one) {
      out.error = ErrorChain::from(one.error());
      break;
    }
    out.entries.push_back(*one);
  }
  return out;
}

}  // namespace quillmere_dat
