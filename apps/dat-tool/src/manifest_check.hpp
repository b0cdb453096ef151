#pragma once
// verify --manifest: each entry's payload against the digest a manifest gives its path.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli_error.hpp"
#include "quillmere_dat/manifest.hpp"
#include "quillmere_dat/sha256.hpp"

namespace dat_tool {

struct ManifestFinding {
  enum class Kind : std::uint8_t { Differs, NotListed, Missing };
  Kind kind = Kind::Differs;
  std::string path;
  std::optional<std::size_t> line;  // the manifest line, when it lists the path

  // "{path}: SHA-256 differs from line {} of the manifest", "{path}: not in the manifest",
  // "{path}: listed on line {} of the manifest, not in the container".
  std::string text() const;
  std::string_view kind_name() const;  // "differs", "not_listed", "missing"
};

class ManifestCheck {
 public:
  // Reads and parses the whole manifest ("Failed to read manifest {:?}" around a read error).
  static Result<ManifestCheck> load(const std::filesystem::path& manifest);

  // The entry at `path` (as hash names it), whose payload has `digest`: a finding when the digest
  // differs from its line or the manifest does not list it.
  std::optional<ManifestFinding> check(const std::string& path, const quillmere_dat::Sha256Digest& digest);
  // A damaged entry: reported as such already, so neither compared nor missing.
  void skip(const std::string& path);
  // The listed paths no entry had, in manifest order; call once, after the last entry.
  std::vector<ManifestFinding> missing();

  std::uint64_t matched() const { return matched_; }
  std::uint64_t differences() const { return differences_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  ManifestCheck(std::filesystem::path path, quillmere_dat::Manifest m) : path_(std::move(path)), manifest_(std::move(m)) {}
  std::filesystem::path path_;
  quillmere_dat::Manifest manifest_;  // paths met are erased, so what remains is missing
  std::uint64_t matched_ = 0, differences_ = 0;
};

}  // namespace dat_tool
