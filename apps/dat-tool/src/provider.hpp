#pragma once
// The commands open containers through the library's provider.
#include "quillmere_dat/provider.hpp"

namespace dat_tool {
using quillmere_dat::Namespace;
using quillmere_dat::parse_hex_u32;
using quillmere_dat::parse_id_auto;
using quillmere_dat::Provider;
}  // namespace dat_tool
