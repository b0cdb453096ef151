#pragma once
// PNG encoding through libpng, one row at a time, the file's bytes handed to a sink: a picture of
// the whole world is written without ever being held whole.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "quillmere_dat/error.hpp"
#include "quillmere_dat/io_error.hpp"
#include "quillmere_render/height_map.hpp"

namespace quillmere_render {

// Receives the encoded file in pieces, in order. A failure ends the encoding with that error.
using PngSink = std::function<std::expected<void, quillmere_dat::IoError>(std::span<const std::uint8_t>)>;
// Fills pixel row `y` (asked for from 0 to height - 1, in order).
using RowSource = std::function<void(std::uint32_t y, std::span<std::uint8_t> row)>;

// An 8-bit PNG of `size`, one byte a pixel: indexed with colour_palette(), or grayscale. Fails with DatError::Io when the sink fails and with
// DatError::Other ("PNG encoding failed: ...") when libpng does.
quillmere_dat::DatResult<void> write_png(ImageSize size, PixelFormat format, const RowSource& rows,
                                         const PngSink& sink);

// The picture of a map, rendered and encoded row by row.
quillmere_dat::DatResult<void> write_map_png(MapRenderer& renderer, const PngSink& sink);

}  // namespace quillmere_render
