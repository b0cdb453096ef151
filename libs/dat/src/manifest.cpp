/*
 * Writes and parses manifest lines made of a 64-digit SHA-256 hex digest, a space, a space or `*`,
 * and a path. A path containing a backslash or newline is escaped, and its line is marked with a
 * leading backslash. `parse_manifest` builds a map from path to digest and line number, failing on
 * the first malformed or repeated path.
 */
#include "quillmere_dat/manifest.hpp"

#include <fmt/format.h>

#include "quillmere_dat/quoting.hpp"

namespace quillmere_dat {

namespace {

// Only `\\`, `\n` and `\r` are accepted. Any other escape, or a trailing backslash, fails.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string manifest_line(const Sha256Digest& digest, std::string_view path) {
  // Lines that need no escaping are written plain, with no leading backslash.
  if (path.find_first_of("\\\n") == std::string_view::npos) return fmt::format("{}  {}", to_hex(digest), path);
  std::string escaped;
  for (char c : path) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '\n') escaped += "\\n";
    else escaped += c;
  }
  return fmt::format("\\{}  {}", to_hex(digest), escaped);
}

ChainResult<Manifest> parse_manifest(std::string_view text, const std::filesystem::path& name) {
  Manifest manifest;
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline, and a final newline adds no empty line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    // CRLF line endings are accepted.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto malformed = [&] {
      return std::unexpected(ErrorChain::msg(
          fmt::format("Line {} of {} is not a SHA-256 digest, two spaces and a path", number, quoted(name))));
    };
    const bool escaped = !line.empty() && line.front() == '\\';
    if (escaped) line.remove_prefix(1);
    // 64 digits plus two separators plus at least one path character give the 67-character
    // minimum. An empty line is therefore malformed.
    if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return malformed();
    auto digest = parse_sha256_hex(line.substr(0, 64));
    if (!digest) return malformed();
    auto path = escaped ? unescape(line.substr(66)) : std::optional<std::string>(line.substr(66));
    if (!path) return malformed();
    // Each path may appear once, and the item keeps its line number for reports.
    auto [at, inserted] = manifest.try_emplace(std::move(*path), ManifestItem{*digest, number});
    if (!inserted)
      return std::unexpected(ErrorChain::msg(
          fmt::format("Line {} of {} names {} again (first on line {})", number, quoted(name),
                      quoted(std::filesystem::path(at->first)), at->second.line)));
  }
  return manifest;
}

}  // namespace quillmere_dat
