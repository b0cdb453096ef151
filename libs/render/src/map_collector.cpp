#include "quillmere_render/map_collector.hpp"

#include <algorithm>
#include <thread>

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
  // A terrain record present widens the picture even when its landblock is left out.
  if (kind == Record::Terrain) map_.include(xxyy);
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

void MapCollector::absorb(MapCollector&& other) {
  map_.merge(other.map_);
  left_out_ += other.left_out_;
}

namespace {

using quillmere_dat::DatFileType;

// Below this many records one thread is quicker than starting more.
constexpr std::size_t kParallelFrom = 4096;
constexpr unsigned kMaxThreads = 4;

struct Wanted {
  std::uint32_t id;
  MapCollector::Record kind;
};

// Reads and decodes `records` (in ID order, with `fetch(i)` giving record i's payload) in runs of
// whole landblocks, one run a thread, then hands on the runs' results in order.
template <class Fetch>
void collect_records(const std::vector<Wanted>& records, const Fetch& fetch, MapCollector& into,
                     const std::function<void(const MapCollector::LeftOut&)>& on_left_out) {
  const std::size_t threads =
      records.size() < kParallelFrom ? 1 : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
  std::vector<std::size_t> bounds = {0};
  for (std::size_t k = 1; k < threads; ++k) {
    std::size_t at = std::max(bounds.back(), records.size() * k / threads);
    while (at > 0 && at < records.size() && records[at].id >> 16 == records[at - 1].id >> 16) ++at;
    bounds.push_back(at);
  }
  bounds.push_back(records.size());
  struct Run {
    MapCollector collector;
    std::vector<MapCollector::LeftOut> left_out;
  };
  std::vector<Run> runs(threads);
  auto work = [&](std::size_t r) {
    for (std::size_t i = bounds[r]; i < bounds[r + 1]; ++i)
      if (auto l = runs[r].collector.add(records[i].id, records[i].kind, fetch(i))) runs[r].left_out.push_back(std::move(*l));
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t r = 1; r < threads; ++r) helpers.emplace_back(work, r);
    work(0);
  }
  for (auto& run : runs) {
    into.absorb(std::move(run.collector));
    for (const auto& l : run.left_out) on_left_out(l);
  }
}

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
  std::vector<Wanted> records;
  if (const auto* db = provider.dat()) {
    const auto dataset = quillmere_dat::dataset_kind(db->header());
    for (const std::uint32_t id : db->sorted_ids())
      if (auto kind = record_kind(db->entries().at(id).file_type_in_dat(dataset))) records.push_back({id, *kind});
    collect_records(records, [&](std::size_t i) { return db->get_file(records[i].id); }, collector, on_left_out);
    return {};
  }
  // The type code must agree with the ID, so that another namespace's entry never passes for a
  // landblock.
  const auto& reader = *provider.qma();
  QM_TRY(const auto spans, quillmere_dat::select_spans(reader, path, ns));
  std::vector<quillmere_dat::archive::QmaEntry> entries;
  for (const auto& span : spans) {
    QM_TRY_VOID(quillmere_dat::for_each_span_record(
        reader, span, [&](std::uint32_t, const quillmere_dat::archive::QmaEntry& e) -> quillmere_dat::ChainResult<void> {
          const auto kind = record_kind(static_cast<DatFileType>(e.type_id));
          const std::uint32_t low = e.file_id & 0xFFFFu;
          if (kind && low == (*kind == MapCollector::Record::Terrain ? 0xFFFFu : 0xFFFEu)) {
            records.push_back({e.file_id, *kind});
            entries.push_back(e);
          }
          return {};
        }));
  }
  collect_records(records, [&](std::size_t i) { return reader.read_entry_data(entries[i]); }, collector, on_left_out);
  return {};
}

}  // namespace quillmere_render
