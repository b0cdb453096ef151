#pragma once
// What the explorer is asked and answers, apart from any HTTP library: the server's front fills a
// Request from what its library parsed and sends the Response back, so the router is tested and
// fuzzed without sockets.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dat_tool::serve {

struct Request {
  std::string method;  // "GET", "HEAD", ...
  std::string target;  // as sent: the path, then "?" and the query, percent-encoded
  std::string host;    // the Host header ("" when absent)
};

// A body too large to hold whole: its size, and a writer that hands it to `sink` piece by piece
// (the sink returns false when the client has gone; the writer then stops).
struct BodyStream {
  using Sink = std::function<bool(std::span<const std::uint8_t>)>;
  std::uint64_t size = 0;
  std::function<bool(const Sink& sink)> write;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::optional<BodyStream> stream;  // the body instead of `body`
  std::vector<std::pair<std::string, std::string>> headers;
};

// A target split into its path segments and query parameters, each percent-decoded ("+" in the
// query is a space). A parameter given twice keeps the last value.
struct Target {
  std::vector<std::string> segments;  // "/api/containers/0" -> api, containers, 0
  std::map<std::string, std::string, std::less<>> query;

  std::optional<std::string_view> param(std::string_view name) const;
};

// Refuses a malformed escape, an encoded or a literal NUL, "." or ".." segments, and a target not
// starting with "/": the message says which.
std::expected<Target, std::string> parse_target(std::string_view target);

}  // namespace dat_tool::serve
