/*
 * Renders an error chain: the first message after "Error: ", then, under "Caused by:", its causes,
 * indented alone when there is one, numbered from 0 when several.
 */
#include "cli_error.hpp"

#include <fmt/format.h>

namespace dat_tool {

std::string format_report(const Error& err) {
  std::string out = fmt::format("Error: {}\n", err.chain.front());
  const std::size_t causes = err.chain.size() - 1;
  if (causes == 0) return out;
  out += "\nCaused by:\n";
  if (causes == 1) return out + fmt::format("    {}\n", err.chain[1]);
  for (std::size_t i = 1; i < err.chain.size(); ++i) out += fmt::format("{:>5}: {}\n", i - 1, err.chain[i]);
  return out;
}

}  // namespace dat_tool
