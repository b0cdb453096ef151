#pragma once
// Paths as messages show them.
#include "quillmere_dat/quoting.hpp"

namespace dat_tool {
using quillmere_dat::display;
using quillmere_dat::quoted;
}  // namespace dat_tool
