#include "quillmere_render/map_collector.hpp"

#include <algorithm>

#include "quillmere_dat/entry_walk.hpp"
#include "quillmere_dat/pipeline.hpp"
#include "quillmere_records/landblock/landblock.hpp"
#include "quillmere_records/registry.hpp"

namespace quillmere_render {

using quillmere_dat::ChainResult;
using quillmere_records::landblock::CellLandblock;
using quillmere_records::landblock::LandblockInfo;

std::optional<MapCollector::LeftOut> MapCollector::add(
    std::uint32_t id, Record kind, const quillmere_dat::DatResult<std::vector<std::uint8_t>>& payload) {
  const auto xxyy = static_cast<std::uint16_t>(id >> 16);
  if (current_ != xxyy) {
    current_ = xxyy;
    current_failed_ = false;
    pending_.clear();  // a static-object record without terrain draws nothing
  }
  auto fail = [&](const quillmere_dat::DatError& err) {
    current_failed_ = true;
    ++left_out_;
    return LeftOut{xxyy, id, err};
  };
  if (kind == Record::Terrain && current_failed_) batch_.gaps.push_back(xxyy);
  if (current_failed_) return std::nullopt;
  if (!payload) {
    if (kind == Record::Terrain) batch_.gaps.push_back(xxyy);
    return fail(payload.error());
  }
  if (kind == Record::StaticObjects) {
    auto info = LandblockInfo::decode(*payload);
    if (!info) return fail(info.error());
    for (const auto& b : info->buildings) pending_.push_back({xxyy, b.frame.origin.x, b.frame.origin.y});
    return std::nullopt;
  }
  auto cell = CellLandblock::decode(*payload);
  if (!cell) {
    batch_.gaps.push_back(xxyy);
    return fail(cell.error());
  }
  batch_.ids.push_back(xxyy);
  batch_.heights.push_back(cell->height);
  batch_.buildings.insert(batch_.buildings.end(), pending_.begin(), pending_.end());
  pending_.clear();
  return std::nullopt;
}

namespace {

// Records a batch holds at least: enough to make a thread's start and the hand-over cheap.
constexpr std::size_t kBatchRecords = 1024;

struct Wanted {
  std::uint32_t id;
  MapCollector::Record kind;
};

// A landblock record: the registry's terrain or static-object family, whose type code agrees with
// the ID's low half, so that another namespace's entry never passes for a landblock.
std::optional<MapCollector::Record> record_kind(const quillmere_dat::Entry& e) {
  const auto* family = quillmere_records::family_of(e.id, e.type);
  if (!family) return std::nullopt;
  switch (family->family) {
    case quillmere_records::Family::Terrain: return MapCollector::Record::Terrain;
    case quillmere_records::Family::StaticObjects: return MapCollector::Record::StaticObjects;
    default: return std::nullopt;
  }
}

// Reads and decodes `records` (in ID order; `fetch(i, dctx)` gives record i's payload, with a
// decompression context of the calling thread) in batches of whole landblocks, so that no
// landblock's records are split between two collectors.
template <class Fetch>
ChainResult<CollectedMap> collect_records(const std::vector<Wanted>& records, const Fetch& fetch, unsigned jobs,
                                          const std::function<void(const MapCollector::LeftOut&)>& on_left_out) {
  struct Batch {
    std::size_t first = 0, last = 0;
    MapCollector collector;
    std::vector<MapCollector::LeftOut> left_out;
  };
  CollectedMap out;
  std::size_t next = 0;
  auto produce = [&]() -> ChainResult<std::optional<Batch>> {
    if (next == records.size()) return std::optional<Batch>();
    std::size_t last = std::min(records.size(), next + kBatchRecords);
    while (last < records.size() && records[last].id >> 16 == records[last - 1].id >> 16) ++last;
    Batch batch;
    batch.first = std::exchange(next, last);
    batch.last = last;
    return std::optional<Batch>(std::move(batch));
  };
  // A batch holds its landblocks' heights and buildings: about 100 bytes a record.
  auto cost = [](const Batch& b) { return std::uint64_t{b.last - b.first} * 100; };
  auto work = [&](Batch& b) {
    quillmere_dat::archive::Decompressor dctx;
    for (std::size_t i = b.first; i < b.last; ++i)
      if (auto l = b.collector.add(records[i].id, records[i].kind, fetch(i, dctx))) b.left_out.push_back(std::move(*l));
  };
  auto consume = [&](Batch& b) -> ChainResult<void> {
    out.map.add(b.collector.take());
    out.left_out += b.collector.left_out();
    for (const auto& l : b.left_out) on_left_out(l);
    return {};
  };
  quillmere_dat::PipelineLimits limits;
  limits.jobs = records.size() > kBatchRecords ? std::max(jobs, 1u) : 1;
  QM_TRY_VOID(quillmere_dat::run_ordered<Batch>(limits, produce, cost, work, consume));
  return out;
}

}  // namespace

ChainResult<CollectedMap> collect_landblocks(const quillmere_dat::Provider& provider,
                                             const std::filesystem::path& path, std::optional<std::string_view> ns,
                                             unsigned jobs,
                                             const std::function<void(const MapCollector::LeftOut&)>& on_left_out) {
  const auto& container = provider.container();
  QM_TRY(auto walk, quillmere_dat::EntryWalk::open(container, path, {.ns = ns}));
  std::vector<Wanted> records;
  std::vector<quillmere_dat::Entry> entries;
  for (;;) {
    QM_TRY(auto item, walk.next());
    if (!item) break;
    const auto& e = item->entry;
    if (const auto kind = record_kind(e)) {
      records.push_back({e.id, *kind});
      entries.push_back(e);
    }
  }
  return collect_records(
      records,
      [&](std::size_t i, quillmere_dat::archive::Decompressor& dctx) { return container.read_payload(entries[i], &dctx); },
      jobs, on_left_out);
}

}  // namespace quillmere_render
