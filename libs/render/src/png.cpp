#include "quillmere_render/png.hpp"

#include <csetjmp>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <png.h>
#include <zlib.h>

namespace quillmere_render {

using quillmere_dat::DatError;
using quillmere_dat::DatResult;
using quillmere_dat::IoError;

namespace {

// The sink gets pieces of about this size rather than libpng's many small writes.
constexpr std::size_t kSinkPiece = std::size_t{1} << 18;
// Fast deflate: the height pictures are smooth, so a higher level saves little and costs much.
// Rows filtered against the row above are mostly runs of zeros, which run-length matching finds
// at a fraction of the cost of searching for matches.
constexpr int kCompressionLevel = 1;

// libpng reports errors by longjmp. Each call that may fail runs in a small function below that
// holds no object with a destructor, so the jump skips nothing; the state lives here.
struct Encoder {
  explicit Encoder(const PngSink& s) : sink(&s) { buffer.reserve(kSinkPiece); }
  ~Encoder() { png_destroy_write_struct(&png, &info); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void emit(std::span<const std::uint8_t> bytes) {
    if (sink_error) return;
    if (auto r = (*sink)(bytes); !r) sink_error = std::move(r).error();
  }
  void flush() {
    emit(buffer);
    buffer.clear();
  }
  DatError failure() const {
    if (sink_error) return DatError::io(*sink_error);
    return DatError::other(std::string("PNG encoding failed: ") + message);
  }

  png_structp png = nullptr;
  png_infop info = nullptr;
  const PngSink* sink;
  std::vector<std::uint8_t> buffer;  // never grows past its reserve, so no allocation under libpng
  std::optional<IoError> sink_error;
  char message[256] = "out of memory";
};

extern "C" void on_png_error(png_structp png, png_const_charp text) {
  auto* e = static_cast<Encoder*>(png_get_error_ptr(png));
  std::snprintf(e->message, sizeof e->message, "%s", text);
  png_longjmp(png, 1);
}
extern "C" void on_png_warning(png_structp, png_const_charp) {}  // a library prints nothing

extern "C" void on_png_write(png_structp png, png_bytep data, std::size_t n) {
  auto* e = static_cast<Encoder*>(png_get_io_ptr(png));
  if (e->buffer.size() + n > e->buffer.capacity()) e->flush();
  if (n > e->buffer.capacity()) e->emit({data, n});
  else e->buffer.insert(e->buffer.end(), data, data + n);
}
extern "C" void on_png_flush(png_structp) {}

bool start(Encoder& e, ImageSize size, PixelFormat format) {
  if (setjmp(png_jmpbuf(e.png))) return false;
  png_set_write_fn(e.png, &e, on_png_write, on_png_flush);
  const bool colour = format == PixelFormat::Colour;
  png_set_IHDR(e.png, e.info, size.width, size.height, 8, colour ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (colour) {
    png_color plte[256];
    png_byte alpha[256];
    const auto& palette = colour_palette();
    for (std::size_t i = 0; i < 256; ++i) {
      plte[i] = {palette[i].r, palette[i].g, palette[i].b};
      alpha[i] = palette[i].a;
    }
    // Only the entries before the last opaque one need an alpha value.
    int alphas = 256;
    while (alphas > 0 && alpha[alphas - 1] == 255) --alphas;
    png_set_PLTE(e.png, e.info, plte, 256);
    if (alphas > 0) png_set_tRNS(e.png, e.info, alpha, alphas, nullptr);
  }
  png_set_compression_level(e.png, kCompressionLevel);
  png_set_filter(e.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_strategy(e.png, Z_RLE);
  png_set_compression_buffer_size(e.png, 1 << 16);
  png_write_info(e.png, e.info);
  return true;
}
bool put_row(Encoder& e, const std::uint8_t* row) {
  if (setjmp(png_jmpbuf(e.png))) return false;
  png_write_row(e.png, row);
  return true;
}
bool finish(Encoder& e) {
  if (setjmp(png_jmpbuf(e.png))) return false;
  png_write_end(e.png, e.info);
  return true;
}

}  // namespace

DatResult<void> write_png(ImageSize size, PixelFormat format, const RowSource& rows, const PngSink& sink) {
  Encoder e(sink);
  e.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &e, on_png_error, on_png_warning);
  if (e.png) e.info = png_create_info_struct(e.png);
  if (!e.png || !e.info) return std::unexpected(e.failure());
  std::vector<std::uint8_t> row(size.width);
  if (!start(e, size, format)) return std::unexpected(e.failure());
  for (std::uint32_t y = 0; y < size.height; ++y) {
    rows(y, row);
    if (!put_row(e, row.data()) || e.sink_error) return std::unexpected(e.failure());
  }
  if (!finish(e)) return std::unexpected(e.failure());
  e.flush();
  if (e.sink_error) return std::unexpected(e.failure());
  return {};
}

DatResult<void> write_map_png(MapRenderer& renderer, const PngSink& sink) {
  return write_png(
      renderer.size(), renderer.format(),
      [&](std::uint32_t y, std::span<std::uint8_t> row) { renderer.render_row(y, row); }, sink);
}

}  // namespace quillmere_render
