/*
 * Splits an HTTP request target into decoded path segments and a query map. parse_target cuts the
 * query at '?', drops any fragment, and decodes keys and values with '+' as a space. It then
 * decodes each path segment, where '+' stays literal. A malformed escape, a NUL byte, or a refused
 * segment fails the whole target with a message.
 */
#include "serve/http_message.hpp"

#include <fmt/format.h>

namespace dat_tool::serve {

namespace {

// Gives -1 for a non-hex character, so one check in decode catches a bad or missing digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::string, std::string> decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // A trailing "%" or "%4" reads -1 past the end and is refused; "%2F" gives 2*16+15 = 47, a
      // '/'.
      const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::unexpected(fmt::format("Malformed escape at byte {} of the request target", i));
      c = static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's increment then moves past the escape.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      c = ' ';
    }
    // Checked after decoding, so both a raw NUL and "%00" are refused.
    if (c == '\0') return std::unexpected(std::string("The request target holds a NUL byte"));
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string_view> Target::param(std::string_view name) const {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::expected<Target, std::string> parse_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::unexpected(std::string("The request target is not a path"));
  Target out;
  const auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      // Empty pairs from "&&" or a trailing '&' are skipped.
      if (pair.empty()) continue;
      const auto eq = pair.find('=');
      auto key = decode(pair.substr(0, eq), true);
      if (!key) return std::unexpected(std::move(key).error());
      auto value = decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
      if (!value) return std::unexpected(std::move(value).error());
      // On a duplicate key, the last value wins; a key without '=' maps to an empty value.
      out.query.insert_or_assign(std::move(*key), std::move(*value));
    }
  }
  // Drops the leading '/' checked on entry.
  path.remove_prefix(1);
  while (!path.empty()) {
    const auto slash = path.find('/');
    auto segment = decode(path.substr(0, slash), false);
    if (!segment) return std::unexpected(std::move(segment).error());
    // A decoded slash would make one segment two: refused with the dot segments, so no path
    // means two things.
    if (*segment == "." || *segment == ".." || segment->find('/') != std::string::npos)
      return std::unexpected(fmt::format("The request path segment '{}' is refused", *segment));
    // Empty segments from "//" or a trailing slash are dropped, so "/a//b/" yields {"a", "b"}.
    if (!segment->empty()) out.segments.push_back(std::move(*segment));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace dat_tool::serve
