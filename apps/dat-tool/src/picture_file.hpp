#pragma once
// Pictures the commands write: rendered row by row into a pending file, so a picture appears
// whole or not at all and is never held whole in memory.
#include <filesystem>

#include "cli_error.hpp"
#include "quillmere_render/height_map.hpp"
#include "quillmere_tools/output_file.hpp"

namespace dat_tool {

// The renderer of `map`; a picture it refuses (too large) fails with the library's text alone.
Result<quillmere_render::MapRenderer> make_renderer(const quillmere_render::WorldMap& map, std::uint32_t scale,
                                                    quillmere_render::PixelFormat format);

// Fails with "Failed to write {target:?}" around the cause; `input` is never the target.
Result<void> write_picture(quillmere_render::MapRenderer& renderer, const std::filesystem::path& target,
                           const quillmere_tools::InputFile& input);

}  // namespace dat_tool
