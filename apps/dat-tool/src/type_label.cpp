/*
 * Forwards to the quillmere_dat label formatter and returns its text unchanged.
 */
#include "type_label.hpp"

#include "quillmere_dat/file_type.hpp"

namespace dat_tool {

std::string format_type_label(std::uint32_t code) { return quillmere_dat::format_type_label(code); }

}  // namespace dat_tool
