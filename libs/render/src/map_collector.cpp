#include "quillmere_render/map_collector.hpp"

#include "quillmere_dat/landblock.hpp"

namespace quillmere_render {

using quillmere_dat::landblock::CellLandblock;
using quillmere_dat::landblock::LandblockInfo;

std::optional<MapCollector::LeftOut> MapCollector::add(
    std::uint32_t id, Record kind, const quillmere_dat::DatResult<std::vector<std::uint8_t>>& payload) {
  const auto xxyy = static_cast<std::uint16_t>(id >> 16);
  if (current_ != xxyy) {
    current_ = xxyy;
    current_failed_ = false;
    buildings_.clear();  // a static-object record without terrain draws nothing
  }
  if (current_failed_) return std::nullopt;
  auto fail = [&](const quillmere_dat::DatError& err) {
    current_failed_ = true;
    ++left_out_;
    return LeftOut{xxyy, id, err};
  };
  if (!payload) return fail(payload.error());
  if (kind == Record::StaticObjects) {
    auto info = LandblockInfo::unpack(*payload);
    if (!info) return fail(info.error());
    for (const auto& b : info->buildings) buildings_.push_back({b.frame.origin.x, b.frame.origin.y});
    return std::nullopt;
  }
  auto cell = CellLandblock::unpack(*payload);
  if (!cell) return fail(cell.error());
  map_.add_landblock(xxyy, cell->height);
  for (const auto& b : buildings_) map_.add_building(xxyy, b.x, b.y);
  buildings_.clear();
  return std::nullopt;
}

}  // namespace quillmere_render
