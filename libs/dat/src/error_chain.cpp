/*
 * Converts a `DatError` into an `ErrorChain` holding its message, kind, causes, and the OS errno
 * of an IO, path or binary-read IO error. `context` prepends an outer message.
 */
#include "quillmere_dat/error_chain.hpp"

namespace quillmere_dat {

ErrorChain ErrorChain::from(const DatError& err) {
  ErrorChain out{{err.message()}, err.kind()};
  for (auto& c : err.causes()) out.chain.push_back(std::move(c));
  using Kind = DatError::Kind;
  if (err.kind() == Kind::Io || err.kind() == Kind::PathError) out.os_errno = err.io_error().os_errno;
  if (err.kind() == Kind::BinRead && err.read_error().kind() == ReadError::Kind::Io)
    out.os_errno = err.read_error().io_error().os_errno;
  return out;
}

ErrorChain ErrorChain::context(std::string message) && {
  chain.insert(chain.begin(), std::move(message));
  return std::move(*this);
}

}  // namespace quillmere_dat
