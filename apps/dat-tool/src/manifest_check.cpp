/*
 * Compares container entries with a parsed manifest. load reads and parses the file once. check is
 * called for each entry and erases every listed path it meets, and skip erases damaged entries
 * without counting them. missing then turns what remains into findings, so each path must pass
 * through check or skip before missing runs. missing also empties the map, so a second call
 * returns nothing.
 */
#include "manifest_check.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "quillmere_dat/byte_cursor.hpp"
#include "quillmere_dat/file.hpp"
#include "quillmere_dat/quoting.hpp"

namespace dat_tool {

std::string ManifestFinding::text() const {
  switch (kind) {
    case Kind::Differs: return fmt::format("{}: SHA-256 differs from line {} of the manifest", path, line.value_or(0));
    case Kind::NotListed: return fmt::format("{}: not in the manifest", path);
    case Kind::Missing:
      return fmt::format("{}: listed on line {} of the manifest, not in the container", path, line.value_or(0));
  }
  // Reached only for a kind value outside the three enumerators; the bare path is then the text.
  return path;
}

std::string_view ManifestFinding::kind_name() const {
  switch (kind) {
    case Kind::Differs: return "differs";
    case Kind::NotListed: return "not_listed";
    case Kind::Missing: return "missing";
  }
  return "differs";
}

Result<ManifestCheck> ManifestCheck::load(const std::filesystem::path& manifest) {
  auto failed = [&](const quillmere_dat::IoError& e) {
    return std::unexpected(
        Error::from_io(e).context(fmt::format("Failed to read manifest {}", quillmere_dat::quoted(manifest))));
  };
  auto file = quillmere_dat::utils::File::open_read(manifest);
  if (!file) return failed(file.error());
  auto bytes = quillmere_dat::utils::read_to_end(*file);
  if (!bytes) return failed(bytes.error());
  // The read bytes are viewed as text in place for the parser, not copied.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  QM_TRY(auto parsed, quillmere_dat::parse_manifest(text, manifest));
  return ManifestCheck(manifest, std::move(parsed));
}

std::optional<ManifestFinding> ManifestCheck::check(const std::string& path, const quillmere_dat::Sha256Digest& digest) {
  const auto listed = manifest_.find(path);
  if (listed == manifest_.end()) {
    ++differences_;
    return ManifestFinding{ManifestFinding::Kind::NotListed, path, std::nullopt};
  }
  const std::size_t line = listed->second.line;
  const bool same = digest == listed->second.digest;
  // Erased whether or not the digest matches, so a path that differs is never also reported as
  // missing.
  manifest_.erase(listed);
  if (same) {
    ++matched_;
    return std::nullopt;
  }
  ++differences_;
  return ManifestFinding{ManifestFinding::Kind::Differs, path, line};
}

void ManifestCheck::skip(const std::string& path) { manifest_.erase(path); }

std::vector<ManifestFinding> ManifestCheck::missing() {
  std::vector<ManifestFinding> left;
  for (auto& [path, item] : manifest_) left.push_back({ManifestFinding::Kind::Missing, path, item.line});
  std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.line < b.line; });
  differences_ += left.size();
  manifest_.clear();
  return left;
}

}  // namespace dat_tool
