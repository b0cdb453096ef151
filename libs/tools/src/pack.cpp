#include "quillmere_tools/pack.hpp"

#include <optional>
#include <string>

#include "quillmere_dat/archive/namespace.hpp"
#include "quillmere_tools/output_file.hpp"

namespace quillmere_tools {

namespace {

namespace fs = std::filesystem;
using quillmere_dat::DatError;
using quillmere_dat::ErrorChain;

// The final component of a path: trailing separators and "." components do not count, and a
// path ending in ".." or a bare root has none (so "out/cell/" is named "cell").
std::optional<std::string> file_name(const fs::path& path) {
  std::string_view s = path.native();
  std::optional<std::string> last;
  while (!s.empty()) {
    const auto slash = s.find('/');
    const std::string_view part = s.substr(0, slash);
    if (!part.empty() && part != ".") last = std::string(part);
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

// The file name without its last extension; a leading dot alone does not start an extension.
std::optional<std::string> file_stem(const fs::path& path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

}  // namespace

std::string_view pack_namespace_for(const fs::path& output) {
  using quillmere_dat::archive::kCellNamespace;
  using quillmere_dat::archive::kPortalNamespace;
  auto stem = file_stem(output);
  if (!stem || quillmere_dat::archive::utf8_error(*stem)) return kPortalNamespace;
  for (auto& ch : *stem)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return stem->find("cell") != std::string::npos ? kCellNamespace : kPortalNamespace;
}

ErrorChain write_failed(const DatError& err) { return ErrorChain::from(err).context("Failed to write QMA file"); }

quillmere_dat::ChainResult<void> write_archive_whole(quillmere_dat::archive::QmaWriter& writer, const fs::path& output,
                                                     unsigned jobs, OutputRules rules) {
  rules.seeks = true;
  auto pending = PendingFile::create(output, rules);
  if (!pending) return std::unexpected(write_failed(DatError::io(pending.error())));
  auto file = pending->writer_file();
  if (!file) return std::unexpected(write_failed(DatError::io(file.error())));
  if (auto written = writer.write_to(std::move(*file), {jobs}); !written) return std::unexpected(write_failed(written.error()));
  if (auto committed = pending->commit(); !committed) return std::unexpected(write_failed(DatError::io(committed.error())));
  return {};
}

}  // namespace quillmere_tools
