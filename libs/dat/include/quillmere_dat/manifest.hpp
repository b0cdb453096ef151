#pragma once
// Checksum manifests in the format of sha256sum: a digest in hexadecimal, two spaces (or a space
// and "*"), and a path; a path holding a backslash or a line feed is escaped and its line starts
// with a backslash.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quillmere_dat/error_chain.hpp"
#include "quillmere_dat/sha256.hpp"

namespace quillmere_dat {

// One line, without its line feed.
std::string manifest_line(const Sha256Digest& digest, std::string_view path);

struct ManifestItem {
  Sha256Digest digest{};
  std::size_t line = 0;  // counted from 1
};

// Keyed by path, as the lines name them once unescaped.
using Manifest = std::unordered_map<std::string, ManifestItem>;

// Every line must be a digest line ("Line {} of {:?} is not ...", naming `name`); a path named
// twice is refused too. A carriage return before a line feed is dropped.
ChainResult<Manifest> parse_manifest(std::string_view text, const std::filesystem::path& name);

}  // namespace quillmere_dat
