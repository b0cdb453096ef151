// map: every landblock of a cell database or archive side by side in one picture, north up.
// The container is walked once in ID order; only the picture's rows are ever rendered, one at a
// time, so memory grows with the landblocks present (81 bytes each), not with the picture.
#include <fmt/format.h>

#include "commands.hpp"
#include "container_kinds.hpp"
#include "picture_file.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_render/map_collector.hpp"
#include "report_printer.hpp"

namespace dat_tool {

using quillmere_dat::quoted;
using quillmere_tools::InputFile;

namespace {

using quillmere_render::MapCollector;

void report_left_out(const MapCollector::LeftOut& l) {
  fmt::print(stderr, "Left out landblock {:04X}: record {:08X}: {}\n", l.xxyy, l.record_id, l.error.message());
}

}  // namespace

Result<void> run_map(const MapArgs& args, std::FILE* out) {
  QM_TRY(auto provider, open_provider(args.path));
  // A DAT database has one dataset: the namespace is ignored, as by the other commands.
  QM_TRY(auto collected,
         quillmere_render::collect_landblocks(provider, args.path, args.ns, args.jobs, report_left_out));
  const auto& map = collected.map;
  const std::uint64_t drawn = map.landblock_count(), left_out = collected.left_out;
  if (drawn == 0) {
    if (left_out == 0) return std::unexpected(Error::msg(fmt::format("No terrain records in {}", quoted(args.path))));
    return std::unexpected(Error::msg(fmt::format("No landblock of {} could be drawn; {} left out", quoted(args.path), left_out)));
  }
  const auto format = args.gray ? quillmere_render::PixelFormat::Gray : quillmere_render::PixelFormat::Colour;
  QM_TRY(auto renderer, make_renderer(map, args.scale, format));
  QM_TRY_VOID(write_picture(renderer, args.output, input_file(args.path, provider)));

  const auto& rect = renderer.bounds();
  make_printer(OutputFormat::Text, out)->document(no_json, [&](LineWriter& w) {
    if (args.gray) w.line("Drew {} landblocks; left out {}", drawn, left_out);
    else w.line("Drew {} landblocks and {} buildings; left out {}", drawn, map.building_count(), left_out);
    w.line("Corners: north-west landblock {:04X}, south-east landblock {:04X}", rect.north_west(), rect.south_east());
    w.line("Wrote {}map of {} by {} landblocks ({} by {} pixels) to {}", args.gray ? "grayscale " : "", rect.width(),
           rect.height(), renderer.size().width, renderer.size().height, quoted(args.output));
  });
  if (left_out != 0)
    return std::unexpected(Error::msg(fmt::format("{} of {} landblocks left out of the map", left_out, drawn + left_out)));
  return {};
}

}  // namespace dat_tool
