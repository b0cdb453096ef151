#include "quillmere_render/map_collector.hpp"

#include "quillmere_dat/container_walk.hpp"
#include "quillmere_dat/file_type.hpp"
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

namespace {

using quillmere_dat::DatFileType;

std::optional<MapCollector::Record> record_kind(DatFileType type) {
  if (type == DatFileType::Landblock) return MapCollector::Record::Terrain;
  if (type == DatFileType::LandblockInfo) return MapCollector::Record::StaticObjects;
  return std::nullopt;
}

}  // namespace

quillmere_dat::ChainResult<void> collect_landblocks(const quillmere_dat::Provider& provider,
                                                    const std::filesystem::path& path,
                                                    std::optional<std::string_view> ns, MapCollector& collector,
                                                    const std::function<void(const MapCollector::LeftOut&)>& on_left_out) {
  auto add = [&](std::uint32_t id, MapCollector::Record kind,
                 const quillmere_dat::DatResult<std::vector<std::uint8_t>>& payload) {
    if (auto left_out = collector.add(id, kind, payload)) on_left_out(*left_out);
  };
  if (const auto* db = provider.dat()) {
    const auto dataset = quillmere_dat::dataset_kind(db->header());
    for (const std::uint32_t id : db->sorted_ids())
      if (auto kind = record_kind(db->entries().at(id).file_type_in_dat(dataset))) add(id, *kind, db->get_file(id));
    return {};
  }
  // The type code must agree with the ID, so that another namespace's entry never passes for a
  // landblock.
  const auto& reader = *provider.qma();
  QM_TRY(const auto spans, quillmere_dat::select_spans(reader, path, ns));
  for (const auto& span : spans) {
    QM_TRY_VOID(quillmere_dat::for_each_span_record(
        reader, span, [&](std::uint32_t, const quillmere_dat::archive::QmaEntry& e) -> quillmere_dat::ChainResult<void> {
          const auto kind = record_kind(static_cast<DatFileType>(e.type_id));
          const std::uint32_t low = e.file_id & 0xFFFFu;
          if (kind && low == (*kind == MapCollector::Record::Terrain ? 0xFFFFu : 0xFFFEu))
            add(e.file_id, *kind, reader.read_entry_data(e));
          return {};
        }));
  }
  return {};
}

}  // namespace quillmere_render
