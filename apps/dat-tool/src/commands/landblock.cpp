#include <fmt/format.h>

#include "commands.hpp"
#include "container_kinds.hpp"
#include "json_output.hpp"
#include "picture_file.hpp"
#include "quillmere_common/math.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_records/landblock/landblock.hpp"
#include "quillmere_records/landblock/landblock_value.hpp"
#include "quillmere_render/height_map.hpp"

namespace dat_tool {

using quillmere_dat::Namespace;
using quillmere_dat::Provider;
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

void print_json(std::FILE* out, const CellLandblock& cell, std::uint32_t info_id, const LandblockInfo* info) {
  std::string doc;
  JsonWriter j(doc);
  write_value(j, quillmere_records::landblock::value(cell, info_id, info));
  print_document(out, doc);
}

Result<void> print_json_report(const Provider& provider, Namespace ns, const CellLandblock& cell,
                               std::uint32_t info_id, std::FILE* out) {
  auto info_payload = provider.get_file_in_namespace(ns, info_id);
  if (!info_payload) {
    print_json(out, cell, info_id, nullptr);
    return {};
  }
  auto info = LandblockInfo::decode(*info_payload);
  if (!info) return std::unexpected(Error::from(info.error()));
  print_json(out, cell, info_id, &*info);
  return {};
}

// The static-object part of the report; a landblock without that record ends after its grid.
Result<void> print_static_objects(const Provider& provider, Namespace ns, std::uint32_t info_id, std::FILE* out) {
  auto info_payload = provider.get_file_in_namespace(ns, info_id);
  if (!info_payload) return {};
  auto info = LandblockInfo::decode(*info_payload);
  if (!info) return std::unexpected(Error::from(info.error()));

  fmt::print(out, "\nLandblock Info ({:08X}):\n", info_id);
  fmt::print(out, "Objects:   {}\n", info->objects.size());
  fmt::print(out, "Buildings: {}\n", info->buildings.size());
  for (const auto& b : info->buildings)
    fmt::print(out, "  Building model: {:08X} at {}\n", b.model_id,
               quillmere_common::math::debug_text(b.frame.origin));
  return {};
}

// The grid as a picture in the printed orientation, written once the whole report succeeded.
// The line naming it is left out of a JSON report, which stays one document.
Result<void> write_heightmap(const Provider& provider, const CellLandblock& cell, std::uint32_t terrain,
                             const LandblockArgs& args, std::FILE* out) {
  quillmere_render::WorldMap map;
  map.add_landblock(static_cast<std::uint16_t>(terrain >> 16), cell.height);
  QM_TRY(auto renderer, make_renderer(map, args.scale, quillmere_render::PixelFormat::Colour));
  QM_TRY_VOID(write_picture(renderer, *args.png, InputFile(args.path, provider.file_descriptor())));
  if (!args.json)
    fmt::print(out, "\nWrote heightmap of {:08X} ({} by {} pixels) to {}\n", cell.id, renderer.size().width,
               renderer.size().height, quoted(*args.png));
  return {};
}

}  // namespace

Result<void> run_landblock(const LandblockArgs& args, std::FILE* out) {
  auto provider = open_provider(args.path);
  if (!provider) return std::unexpected(std::move(provider).error());
  auto id = parse_id_auto(args.id);
  if (!id) return std::unexpected(std::move(id).error());
  const Namespace ns = args.ns ? Namespace(*args.ns) : std::nullopt;

  const std::uint32_t terrain = terrain_id(*id);
  auto cell_payload = provider->get_file_in_namespace(ns, terrain);
  if (!cell_payload) return std::unexpected(Error::from(cell_payload.error()));
  auto cell = CellLandblock::decode(*cell_payload);
  if (!cell) return std::unexpected(Error::from(cell.error()));

  const std::uint32_t info_id = static_objects_id(terrain);
  if (args.json) {
    QM_TRY_VOID(print_json_report(*provider, ns, *cell, info_id, out));
    return args.png ? write_heightmap(*provider, *cell, terrain, args, out) : Result<void>{};
  }

  fmt::print(out, "Landblock ID:   {:08X}\n", cell->id);
  fmt::print(out, "Has Objects:     {}\n", cell->has_objects != 0);
  fmt::print(out, "Terrain Vertices: {}\n", cell->terrain.size());
  fmt::print(out, "Height Vertices:  {}\n", cell->height.size());
  fmt::print(out, "\nHeightmap (9x9):\n");
  for (const auto& row : heightmap_rows(*cell)) {
    std::string line;
    for (const auto h : row) line += fmt::format("{:3} ", h);
    fmt::print(out, "{}\n", line);
  }

  QM_TRY_VOID(print_static_objects(*provider, ns, info_id, out));
  return args.png ? write_heightmap(*provider, *cell, terrain, args, out) : Result<void>{};
}

}  // namespace dat_tool
