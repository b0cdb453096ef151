#pragma once
// An error as a person reads it: a message and the causes below it, outermost first. The layer
// that opens containers and walks them reports through this, so every caller shows the same text.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quillmere_dat/error.hpp"

namespace quillmere_dat {

struct ErrorChain {
  std::vector<std::string> chain;  // the message, then each cause, outermost first
  std::optional<DatError::Kind> kind;  // the library error at the root, when there is one
  // The operating system's error at the root, when there is one: a failing disk, not what a file
  // holds (0 for a file that ends too soon).
  int os_errno = 0;

  static ErrorChain msg(std::string message) { return ErrorChain{{std::move(message)}, std::nullopt}; }
  static ErrorChain from(const DatError& err);
  static ErrorChain from_io(const IoError& err) { return ErrorChain{{err.message}, std::nullopt, err.os_errno}; }
  // Wraps this error under a new message.
  ErrorChain context(std::string message) &&;
  const std::string& message() const { return chain.front(); }
};

template <class T>
using ChainResult = std::expected<T, ErrorChain>;

}  // namespace quillmere_dat
