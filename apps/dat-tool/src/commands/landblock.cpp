/*
 * Prints a landblock. The terrain record for the given ID is fetched and decoded, and its header
 * and 9x9 heightmap are printed. The static-object record derived from the terrain ID follows if
 * it is present, and with --png the heights are drawn as a picture. Text goes out item by item,
 * while the JSON form is written once at the end as one value built from both records.
 * run_landblock opens the container and picks the printer from the json flag; landblock_report
 * works on whatever provider and printer it is given.
 */
#include <fmt/format.h>

#include "command_reports.hpp"
#include "commands.hpp"
#include "container_kinds.hpp"
#include "json_output.hpp"
#include "report_printer.hpp"
#include "picture_file.hpp"
#include "quillmere_common/math.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_records/landblock/landblock.hpp"
#include "quillmere_records/landblock/landblock_value.hpp"
#include "quillmere_render/height_map.hpp"

namespace dat_tool {

using quillmere_dat::Namespace;
using quillmere_dat::parse_id_auto;
using quillmere_dat::quoted;
using quillmere_tools::InputFile;
using quillmere_common::json::JsonWriter;
using quillmere_records::landblock::CellLandblock;
using quillmere_records::landblock::LandblockInfo;

namespace {

using quillmere_records::landblock::heightmap_rows;
using quillmere_records::landblock::static_objects_id;
using quillmere_records::landblock::terrain_id;

// The static-object part of the report, when the record exists.
void static_objects_text(LineWriter& w, std::uint32_t info_id, const LandblockInfo& info) {
  // The blank line sets this part apart from the heightmap printed before it.
  w.line("");
  w.line("Landblock Info ({:08X}):", info_id);
  w.line("Objects:   {}", info.objects.size());
  w.line("Buildings: {}", info.buildings.size());
  for (const auto& b : info.buildings)
    w.line("  Building model: {:08X} at {}", b.model_id, quillmere_common::math::debug_text(b.frame.origin));
}

}  // namespace

Result<void> run_landblock(const LandblockArgs& args, std::FILE* out) {
  auto provider = open_provider(args.path);
  if (!provider) return std::unexpected(std::move(provider).error());
  return landblock_report(*provider, args, *make_printer(args.json, out));
}

Result<void> landblock_report(const quillmere_dat::Provider& provider_ref, const LandblockArgs& args,
                              ReportPrinter& report) {
  const auto* provider = &provider_ref;
  auto id = parse_id_auto(args.id);
  if (!id) return std::unexpected(std::move(id).error());
  // Both records below are looked up in this one namespace.
  const Namespace ns = args.ns ? Namespace(*args.ns) : std::nullopt;

  // The terrain record's ID is derived from the given ID, and the static-object ID is derived from
  // the terrain ID, not from the given one.
  const std::uint32_t terrain = terrain_id(*id);
  auto cell_payload = provider->get_file_in_namespace(ns, terrain);
  if (!cell_payload) return std::unexpected(Error::from(cell_payload.error()));
  auto cell = CellLandblock::decode(*cell_payload);
  if (!cell) return std::unexpected(Error::from(cell.error()));

  const std::uint32_t info_id = static_objects_id(terrain);
  auto* printer = &report;
  printer->item(no_json, [&](LineWriter& w) {
    w.line("Landblock ID:   {:08X}", cell->id);
    w.line("Has Objects:     {}", cell->has_objects != 0);
    w.line("Terrain Vertices: {}", cell->terrain.size());
    w.line("Height Vertices:  {}", cell->height.size());
    w.line("");
    w.line("Heightmap (9x9):");
    for (const auto& row : heightmap_rows(*cell)) {
      std::string line;
      // Each height is right-aligned in three columns and followed by a space.
      for (const auto h : row) line += fmt::format("{:3} ", h);
      w.line("{}", line);
    }
  });
  // A landblock without its static-object record ends after its grid.
  std::optional<LandblockInfo> info;
  // A failed fetch counts as an absent record, but a record that is present and fails to decode
  // ends the report with an error.
  if (auto info_payload = provider->get_file_in_namespace(ns, info_id)) {
    auto decoded = LandblockInfo::decode(*info_payload);
    if (!decoded) return std::unexpected(Error::from(decoded.error()));
    info = std::move(*decoded);
    printer->item(no_json, [&](LineWriter& w) { static_objects_text(w, info_id, *info); });
  }

  // The grid as a picture in the printed orientation, written once the report is whole; a JSON
  // report stays one document, without the line naming the picture.
  std::optional<quillmere_render::ImageSize> picture;
  if (args.png) {
    quillmere_render::WorldMap map;
    // The top 16 bits of the terrain ID are passed as the landblock's position in the map.
    map.add_landblock(static_cast<std::uint16_t>(terrain >> 16), cell->height);
    QM_TRY(auto renderer, make_renderer(map, args.scale, quillmere_render::PixelFormat::Colour));
    QM_TRY_VOID(write_picture(renderer, *args.png, input_file(args.path, *provider)));
    picture = renderer.size();
  }
  printer->end(
      [&](JsonWriter& j) {
        // info is passed as null when the static-object record is absent.
        write_value(j, quillmere_records::landblock::value(*cell, info_id, info ? &*info : nullptr));
      },
      [&](LineWriter& w) {
        // Without a picture, the text report ends with nothing more.
        if (!picture) return;
        w.line("");
        w.line("Wrote heightmap of {:08X} ({} by {} pixels) to {}", cell->id, picture->width, picture->height,
               quoted(*args.png));
      });
  return {};
}

}  // namespace dat_tool
