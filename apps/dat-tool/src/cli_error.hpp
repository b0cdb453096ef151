#pragma once
// The front end's error: the library's message chain, and the report that prints it.
#include <expected>
#include <string>

#include "quillmere_dat/error_chain.hpp"

namespace dat_tool {

using Error = quillmere_dat::ErrorChain;

template <class T>
using Result = std::expected<T, Error>;

// "Error: {message}", then, when there are causes, a blank line, "Caused by:" and the causes.
std::string format_report(const Error& err);

}  // namespace dat_tool
