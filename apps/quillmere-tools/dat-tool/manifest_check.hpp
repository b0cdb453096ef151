#pragma once
// verify --manifest: each entry's payload against the digest a manifest gives its path.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "error.hpp"
#include "line_writer.hpp"
#include "quillmere_dat/manifest.hpp"
#include "quillmere_dat/sha256.hpp"

namespace dat_tool {

class ManifestCheck {
 public:
  // Reads and parses the whole manifest ("Failed to read manifest {:?}" around a read error).
  static Result<ManifestCheck> load(const std::filesystem::path& manifest);

  // The entry at `path` (as hash names it): one line when its digest differs or the manifest
  // does not list it.
  Result<void> check(const std::string& path, std::span<const std::uint8_t> payload, LineWriter& w);
  // A damaged entry: reported as such already, so neither compared nor missing.
  void skip(const std::string& path);
  // One line per listed path no entry had, in manifest order.
  void report_missing(LineWriter& w);

  std::uint64_t matched() const { return matched_; }
  // Entries that differ, entries not listed, and listed paths missing from the container.
  std::uint64_t differences() const { return differ_ + unlisted_ + missing_; }
  std::string summary() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  ManifestCheck(std::filesystem::path path, quillmere_dat::Manifest m, quillmere_dat::Sha256 h)
      : path_(std::move(path)), manifest_(std::move(m)), hasher_(std::move(h)) {}
  std::filesystem::path path_;
  quillmere_dat::Manifest manifest_;  // paths met are erased, so what remains is missing
  quillmere_dat::Sha256 hasher_;
  std::uint64_t matched_ = 0, differ_ = 0, unlisted_ = 0, missing_ = 0;
};

}  // namespace dat_tool
