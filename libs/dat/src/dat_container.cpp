#include "quillmere_dat/dat_container.hpp"

#include <algorithm>
#include <utility>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "quillmere_dat/lrs.hpp"

namespace quillmere_dat {

namespace {

// Stored data is its own payload when the entry is not compressed, or too short to be.
bool stored_is_payload(std::size_t stored_size, bool compressed) { return !compressed || stored_size < 4; }

DatResult<std::vector<std::uint8_t>> lrs_payload(std::span<const std::uint8_t> stored) {
  auto payload = utils::decompress_lrs(stored);
  // The decoder never fails: damage shows as output of another length than declared.
  if (auto shortfall = utils::lrs_shortfall(stored, payload.size()))
    return std::unexpected(DatError::corruption(std::move(*shortfall)));
  return payload;
}

}  // namespace

DatResult<std::vector<std::uint8_t>> dat_payload(std::vector<std::uint8_t> stored, bool compressed) {
  if (stored_is_payload(stored.size(), compressed)) return stored;
  return lrs_payload(stored);
}

DatContainer::DatContainer(DatDatabase db) : db_(std::move(db)), kind_(dataset_kind(db_.header())) {
  NamespaceGroup group;
  if (auto label = dataset_namespace(kind_)) group.ns = *archive::ResourceNamespace::create(*label);
  group.entries = db_.entries().size();
  groups_.push_back(std::move(group));
}

Entry DatContainer::entry_of(const DatFileEntry& e) const {
  return Entry{e.offset, e.id, static_cast<std::uint32_t>(e.file_type_in_dat(kind_)), e.size, e.size, e.bit_flags, 0};
}

DatFileEntry DatContainer::record_of(const Entry& e) {
  return DatFileEntry{e.flags, e.id, static_cast<std::uint32_t>(e.offset), e.stored_size, 0, 0};
}

namespace {

// Entries by ID. IDs are unique 32-bit keys, so two stable counting passes over 16 bits each sort
// a large directory several times faster than comparing and swapping 32-byte entries would.
void sort_by_id(std::vector<Entry>& entries) {
  constexpr std::size_t kRadixFrom = 1 << 14;
  if (entries.size() < kRadixFrom) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    return;
  }
  std::vector<Entry> spare(entries.size());
  std::vector<std::size_t> start(std::size_t{1} << 16);
  for (const unsigned shift : {0u, 16u}) {
    std::fill(start.begin(), start.end(), 0);
    for (const auto& e : entries) ++start[(e.id >> shift) & 0xFFFF];
    std::size_t at = 0;
    for (auto& s : start) at += std::exchange(s, at);
    for (const auto& e : entries) spare[start[(e.id >> shift) & 0xFFFF]++] = e;
    entries.swap(spare);
  }
}

}  // namespace

const std::vector<Entry>& DatContainer::sorted() const {
  std::call_once(sorted_once_, [&] {
    sorted_.reserve(db_.entries().size());
    for (const auto& e : db_.entries()) sorted_.push_back(entry_of(e));
    sort_by_id(sorted_);
  });
  return sorted_;
}

void DatContainer::read_entries(std::uint32_t group, std::uint64_t first, std::uint32_t count,
                                EntryBlock& block) const {
  block.clear();
  const auto& all = sorted();
  if (group != 0 || first >= all.size()) return;
  const auto end = std::min<std::uint64_t>(all.size(), first + count);
  block.entries.assign(all.begin() + static_cast<std::ptrdiff_t>(first), all.begin() + static_cast<std::ptrdiff_t>(end));
}

DatResult<Entry> DatContainer::find(Namespace, std::uint32_t id) const {
  const DatFileEntry* e = db_.entries().find(id);
  if (!e) return std::unexpected(DatError::not_found(id));
  return entry_of(*e);
}

DatResult<std::vector<std::uint8_t>> DatContainer::read_payload(const Entry& entry, archive::Decompressor*) const {
  auto stored = db_.read_file_data(static_cast<std::uint32_t>(entry.offset), entry.stored_size);
  if (!stored) return stored;
  return dat_payload(std::move(*stored), compressed(entry));
}

DatResult<std::optional<std::vector<std::uint8_t>>> DatContainer::payload_from_stored(
    const Entry& entry, std::span<const std::uint8_t> stored, archive::Decompressor*) const {
  if (stored_is_payload(stored.size(), compressed(entry))) return std::nullopt;
  auto payload = lrs_payload(stored);
  if (!payload) return std::unexpected(std::move(payload).error());
  return std::optional(std::move(*payload));
}

DatResult<std::uint64_t> DatContainer::payload_size(const Entry& entry) const {
  return db_.payload_size(record_of(entry));
}

DatResult<std::vector<std::uint8_t>> DatContainer::payload_head(const Entry& entry, std::size_t n,
                                                                archive::Decompressor*) const {
  return db_.payload_head(record_of(entry), n);
}

// The stored bytes and a payload of about their size: what a compressed payload declares is
// known only once read.
std::uint64_t DatContainer::read_cost(const Entry& entry) const { return std::uint64_t{entry.stored_size} * 2; }

DatResult<std::vector<Extent>> DatContainer::stored_extents(const Entry& entry) const {
  return db_.chain_extents(static_cast<std::uint32_t>(entry.offset), entry.stored_size);
}

DatResult<std::vector<Extent>> DatContainer::read_stored(const Entry& entry, std::span<std::uint8_t> out,
                                                         std::vector<Extent>* layout) const {
  // The chain's data comes from the reads that find its links.
  if (!out.empty() && out.size() != entry.stored_size)
    return std::unexpected(DatError::corruption(
        fmt::format("its stored bytes read into {} bytes, not the stored size {}", out.size(), entry.stored_size)));
  return db_.chain_extents(static_cast<std::uint32_t>(entry.offset), entry.stored_size, layout, out);
}

DatResult<void> DatContainer::shared_layout_extents(const ExtentSink& sink) const {
  if (db_.file_len() > kDatHeaderOffset)
    sink({kDatHeaderOffset, static_cast<std::uint32_t>(std::min<std::uint64_t>(kDatHeaderSize, db_.file_len() - kDatHeaderOffset))});
  std::vector<Extent> links;
  // Opening read every node whole.
  for (const std::uint32_t node : db_.node_offsets()) {
    links.clear();
    auto data = db_.chain_extents(node, DatDatabase::kNodeSize, &links);
    if (!data) return std::unexpected(std::move(data).error());
    for (const auto& e : *data) sink(e);
    for (const auto& e : links) sink(e);
  }
  return {};
}

DatResult<void> DatContainer::layout_extents(const ExtentSink& sink) const {
  QM_TRY_VOID(shared_layout_extents(sink));
  std::vector<Extent> links;
  // An entry whose chain cannot be walked has no stored extents to find again; the links read
  // before its fault still count. A read the system failed is no such chain: it leaves links out.
  for (const auto& e : db_.entries()) {
    links.clear();
    auto walked = db_.chain_extents(e.offset, e.size, &links);
    if (!walked && walked.error().kind() == DatError::Kind::Io && walked.error().io_error().os_errno != 0)
      return std::unexpected(std::move(walked).error());
    for (const auto& link : links) sink(link);
  }
  return {};
}

std::string DatContainer::dataset() const {
  return fmt::format("DAT dataset {} subset {}", db_.header().dataset, db_.header().subset);
}

bool DatContainer::compressed(const Entry& entry) const { return (entry.flags & 1u) != 0; }

EntryFacts DatContainer::facts(const Entry& entry) const {
  EntryFacts f{entry.size, entry.offset, entry.flags, compressed(entry), {}, {}, {}, {}};
  if (const DatFileEntry* e = db_.entries().find(entry.id)) {
    f.timestamp = e->timestamp;
    f.version = e->version;
  }
  return f;
}

void DatContainer::list_line(const Entry& e, std::string& out) const {
  // One line per entry of a listing of millions: the format is compiled, and written through
  // fmt's own buffer (a string's back inserter costs a call per character).
  fmt::memory_buffer line;
  fmt::format_to(fmt::appender(line), FMT_COMPILE("{:08X} - {:<25} - Size: {:<10} - Offset: {:08X} - Flags: {:08X}"), e.id,
                 label(static_cast<DatFileType>(e.type)), e.size, e.offset, e.flags);
  out.append(line.data(), line.size());
}

std::vector<std::string> DatContainer::info_lines(const Entry& e) const {
  return {fmt::format("File ID: {:08X}", e.id), fmt::format("Type:    {}", label(static_cast<DatFileType>(e.type))),
          fmt::format("Size:    {}", e.size), fmt::format("Offset:  {:08X}", e.offset),
          fmt::format("Flags:   {:08X}", e.flags)};
}

}  // namespace quillmere_dat
