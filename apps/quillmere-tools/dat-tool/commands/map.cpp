// map: every landblock of a cell database or archive side by side in one picture, north up.
// The container is walked once in ID order; only the picture's rows are ever rendered, one at a
// time, so memory grows with the landblocks present (81 bytes each), not with the picture.
#include <fmt/format.h>

#include "commands.hpp"
#include "container_walk.hpp"
#include "line_writer.hpp"
#include "picture_file.hpp"
#include "provider.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_render/map_collector.hpp"
#include "quoting.hpp"

namespace dat_tool {

namespace {

using quillmere_dat::DatFileType;
using quillmere_render::MapCollector;

std::optional<MapCollector::Record> record_kind(DatFileType type) {
  if (type == DatFileType::Landblock) return MapCollector::Record::Terrain;
  if (type == DatFileType::LandblockInfo) return MapCollector::Record::StaticObjects;
  return std::nullopt;
}

void report_left_out(const MapCollector::LeftOut& l) {
  std::string text = fmt::format("Left out landblock {:04X}: record {:08X}: {}", l.xxyy, l.record_id, l.error.message());
  for (const auto& cause : l.error.causes()) text += ": " + cause;
  fmt::print(stderr, "{}\n", text);
}

void add(MapCollector& collector, std::uint32_t id, MapCollector::Record kind,
         const quillmere_dat::DatResult<std::vector<std::uint8_t>>& payload) {
  if (auto left_out = collector.add(id, kind, payload)) report_left_out(*left_out);
}

// A cell database's records are told apart by ID; a portal database holds none.
void collect_dat(const quillmere_dat::DatDatabase& db, MapCollector& collector) {
  const auto dataset = quillmere_dat::dataset_kind(db.header());
  for (const std::uint32_t id : db.sorted_ids()) {
    if (auto kind = record_kind(db.entries().at(id).file_type_in_dat(dataset))) add(collector, id, *kind, db.get_file(id));
  }
}

// An archive's records carry their type; the ID must agree with it, so that another namespace's
// entry never passes for a landblock.
Result<void> collect_qma(const quillmere_dat::archive::QmaReader& reader, const MapArgs& args, MapCollector& collector) {
  QM_TRY(const auto spans, select_spans(reader, args.path, args.ns));
  for (const auto& span : spans) {
    QM_TRY_VOID(for_each_span_record(reader, span, [&](std::uint32_t, const quillmere_dat::archive::QmaEntry& e) -> Result<void> {
      const auto kind = record_kind(static_cast<DatFileType>(e.type_id));
      const std::uint32_t low = e.file_id & 0xFFFFu;
      if (kind && low == (*kind == MapCollector::Record::Terrain ? 0xFFFFu : 0xFFFEu))
        add(collector, e.file_id, *kind, reader.read_entry_data(e));
      return {};
    }));
  }
  return {};
}

}  // namespace

Result<void> run_map(const MapArgs& args, std::FILE* out) {
  QM_TRY(auto provider, Provider::open(args.path));
  MapCollector collector;
  if (const auto* db = provider.dat()) collect_dat(*db, collector);  // one dataset: the namespace is ignored
  else QM_TRY_VOID(collect_qma(*provider.qma(), args, collector));

  const auto& map = collector.map();
  const std::uint64_t drawn = map.landblock_count(), left_out = collector.left_out();
  if (drawn == 0) {
    if (left_out == 0) return std::unexpected(Error::msg(fmt::format("No terrain records in {}", quoted(args.path))));
    return std::unexpected(Error::msg(fmt::format("None of the {} landblocks of {} could be drawn", left_out, quoted(args.path))));
  }
  const auto format = args.gray ? quillmere_render::PixelFormat::Gray : quillmere_render::PixelFormat::Rgba;
  auto renderer = quillmere_render::MapRenderer::create(map, args.scale, format);
  if (!renderer) return std::unexpected(Error::from(renderer.error()));
  QM_TRY_VOID(write_picture(*renderer, args.output));

  const auto& rect = renderer->bounds();
  LineWriter w(out);
  if (args.gray) w.line("Drew {} landblocks; left out {}", drawn, left_out);
  else w.line("Drew {} landblocks and {} buildings; left out {}", drawn, map.building_count(), left_out);
  w.line("Corners: north-west landblock {:04X}, south-east landblock {:04X}", rect.north_west(), rect.south_east());
  w.line("Wrote {}map of {} by {} landblocks ({} by {} pixels) to {}", args.gray ? "grayscale " : "", rect.width(),
         rect.height(), renderer->size().width, renderer->size().height, quoted(args.output));
  if (left_out != 0)
    return std::unexpected(Error::msg(fmt::format("{} of {} landblocks left out of the map", left_out, drawn + left_out)));
  return {};
}

}  // namespace dat_tool
