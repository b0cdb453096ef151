/*
 * Builds map renderers and streams their PNG straight into a pending file, which is committed only
 * after encoding succeeds. A renderer refusal of kind Other is reported as its bare text. An
 * encoder failure of kind Io is unwrapped to its I/O error, so it reads like any other write
 * failure. Each failure gets the quoted target as context.
 */
#include "picture_file.hpp"

#include <fmt/format.h>

#include "quillmere_dat/quoting.hpp"
#include "quillmere_render/png.hpp"
#include "quillmere_tools/output_file.hpp"
#include "temp_files.hpp"

namespace dat_tool {

using quillmere_dat::quoted;
using quillmere_tools::InputFile;
using quillmere_tools::PendingFile;

Result<quillmere_render::MapRenderer> make_renderer(const quillmere_render::WorldMap& map, std::uint32_t scale,
                                                    quillmere_render::PixelFormat format) {
  auto renderer = quillmere_render::MapRenderer::create(map, scale, format);
  if (!renderer) {
    const auto& err = renderer.error();
    return std::unexpected(err.kind() == quillmere_dat::DatError::Kind::Other ? Error::msg(err.text()) : Error::from(err));
  }
  return std::move(*renderer);
}

Result<void> write_picture(quillmere_render::MapRenderer& renderer, const std::filesystem::path& target,
                           const InputFile& input) {
  auto failed = [&](Error e) {
    return std::unexpected(std::move(e).context(fmt::format("Failed to write {}", quoted(target))));
  };
  auto file = PendingFile::create(target, output_rules(&input));
  if (!file) return failed(Error::from_io(file.error()));
  auto encoded = quillmere_render::write_map_png(
      renderer, [&](std::span<const std::uint8_t> bytes) { return file->write(bytes); });
  if (!encoded) {
    const auto& err = encoded.error();
    return failed(err.kind() == quillmere_dat::DatError::Kind::Io ? Error::from_io(err.io_error()) : Error::from(err));
  }
  // Commit is the last step, so a failure in encoding leaves the file uncommitted.
  if (auto c = file->commit(); !c) return failed(Error::from_io(c.error()));
  return {};
}

}  // namespace dat_tool
