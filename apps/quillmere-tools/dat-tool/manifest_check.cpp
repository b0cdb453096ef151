/*
 * Compares entry payloads with a manifest of per-path SHA-256 digests. load reads and parses the
 * whole manifest and creates the single hasher. check looks up each entry's path, hashes the
 * payload and erases the path; skip erases a damaged entry's path uncompared; report_missing lists
 * what remains. The four counters feed summary and differences().
 */
#include "manifest_check.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quillmere_dat/byte_cursor.hpp"
#include "quillmere_dat/file.hpp"
#include "quillmere_dat/quoting.hpp"

namespace dat_tool {

using quillmere_dat::quoted;

Result<ManifestCheck> ManifestCheck::load(const std::filesystem::path& manifest) {
  auto failed = [&](const quillmere_dat::IoError& e) {
    return std::unexpected(Error::from_io(e).context(fmt::format("Failed to read manifest {}", quoted(manifest))));
  };
  auto file = quillmere_dat::utils::File::open_read(manifest);
  if (!file) return failed(file.error());
  auto bytes = quillmere_dat::utils::read_to_end(*file);
  if (!bytes) return failed(bytes.error());
  QM_TRY(auto parsed,
         quillmere_dat::parse_manifest(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), manifest));
  auto hasher = quillmere_dat::Sha256::create();
  if (!hasher) return std::unexpected(Error::from(hasher.error()));
  return ManifestCheck(manifest, std::move(parsed), std::move(*hasher));
}

Result<void> ManifestCheck::check(const std::string& path, std::span<const std::uint8_t> payload, LineWriter& w) {
  const auto listed = manifest_.find(path);
  // An unlisted path counts once and prints one line, and its payload is never hashed.
  if (listed == manifest_.end()) {
    ++unlisted_;
    w.line("{}: not in the manifest", path);
    return {};
  }
  hasher_.update(payload);
  auto digest = hasher_.finish();
  if (!digest) return std::unexpected(Error::from(digest.error()));
  if (*digest == listed->second.digest) {
    ++matched_;
  } else {
    ++differ_;
    w.line("{}: SHA-256 differs from line {} of the manifest", path, listed->second.line);
  }
  // Erasing after either outcome means a second entry with the same path counts as unlisted.
  manifest_.erase(listed);
  return {};
}

// No counter changes, so a damaged entry is neither a match, a difference nor missing.
void ManifestCheck::skip(const std::string& path) { manifest_.erase(path); }

void ManifestCheck::report_missing(LineWriter& w) {
  std::vector<std::pair<std::size_t, std::string_view>> left;
  for (const auto& [path, item] : manifest_) left.emplace_back(item.line, path);
  // Pairs sort by line first, so the leftovers print in manifest line order.
  std::sort(left.begin(), left.end());
  for (const auto& [line, path] : left) w.line("{}: listed on line {} of the manifest, not in the container", path, line);
  missing_ += left.size();
  // Clearing means a repeated call prints nothing and adds zero.
  manifest_.clear();
}

std::string ManifestCheck::summary() const {
  // For example, 2 differ, 1 not listed and 3 missing give differences() 6.
  return fmt::format("manifest: {} match, {} differ, {} not listed, {} missing", matched_, differ_, unlisted_, missing_);
}

}  // namespace dat_tool
