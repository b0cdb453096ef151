#pragma once
// The explorer of `serve`: every page and API answer, over the containers and stores opened once
// at start. handle() answers one request from what is served and is safe to call from many
// threads at once; what it builds lazily (the entry tables, search indexes, maps and tiles) is
// built once under a lock and then only read.
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cli_error.hpp"
#include "serve/http_message.hpp"

namespace dat_tool::serve {

class Explorer {
 public:
  // Each path once: a folder as a version store (its versions served as STORE@LABEL, each opened
  // on first use), a database sql wrote for its search alone, anything else as a container;
  // `jobs` threads for a walk that one request starts (a search index, a map, a diff).
  static Result<std::unique_ptr<Explorer>> open(std::span<const std::filesystem::path> paths, unsigned jobs);
  ~Explorer();

  // The Host header values answered (e.g. "127.0.0.1:8642"); any other is refused with 403, so a
  // page of another site cannot reach the explorer through a name it rebinds to this address.
  void allow_hosts(std::vector<std::string> hosts);

  Response handle(const Request& request) const;

  struct State;

 private:
  explicit Explorer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The headers every answer carries: the content policy and the type-sniffing refusal.
std::span<const std::pair<const char*, const char*>> security_headers();

}  // namespace dat_tool::serve
