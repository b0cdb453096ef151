/*
 * Presents a QMA archive through the generic container interface. The constructor copies each
 * namespace span of the reader into a group, so an entry's group number is its span's position and
 * names its namespace in listings. entry_of turns index records into generic entries, and
 * record_of turns entries back into records whenever a payload is read, so every payload call goes
 * through the reader, with the container adding only the plain-size check. read_entries fills a
 * caller's EntryBlock one span at a time and flags records whose namespace disagrees with their
 * span without dropping them.
 */
#include "quillmere_dat/archive/qma_container.hpp"

#include <algorithm>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "quillmere_dat/file_type.hpp"

namespace quillmere_dat::archive {

namespace {

// A record stored plainly whose two sizes disagree names a payload it does not hold.
DatResult<void> check_stored_size(const Entry& e) {
  // Only uncompressed records are checked here, since a compressed record's two sizes may differ
  // and its decoded length is compared with size by the reader instead. For example, plain size 10
  // with stored size 12 is refused.
  if ((e.flags & kFlagCompressed) == 0 && e.size != e.stored_size)
    return std::unexpected(
        DatError::corruption(fmt::format("size {} differs from stored size {}", e.size, e.stored_size)));
  return {};
}

}  // namespace

QmaContainer::QmaContainer(QmaReader reader) : reader_(std::move(reader)) {
  // Group k mirrors span k, so the group stored in each entry indexes both groups_ and
  // reader_.spans().
  for (const auto& span : reader_.spans()) groups_.push_back({span.ns, span.entry_count});
}

Entry QmaContainer::entry_of(const QmaEntry& e, std::uint32_t group) const {
  // The record's comp_size becomes the entry's stored size. The group comes from the caller
  // because the record carries only namespace bytes.
  return Entry{e.offset, e.file_id, e.type_id, e.comp_size, e.size, e.flags, group};
}

QmaEntry QmaContainer::record_of(const Entry& e) {
  // The namespace bytes are left empty and the two trailing fields zero, so a record rebuilt here
  // is only handed to the reader's payload and range calls, never to lookups.
  return QmaEntry{{}, e.id, e.type, e.offset, e.size, e.stored_size, static_cast<std::uint8_t>(e.flags), 0, 0};
}

void QmaContainer::read_entries(std::uint32_t group, std::uint64_t first, std::uint32_t count,
                                EntryBlock& block) const {
  // Cleared first, so an out-of-range group or start leaves an empty block with no error instead
  // of stale entries.
  block.clear();
  if (group >= reader_.spans().size()) return;
  const auto& span = reader_.spans()[group];
  if (first >= span.entry_count) return;
  // Clamped to the span's end. With 10 entries, first 8 and count 5, only 2 records are read, so a
  // block never crosses into the next namespace.
  const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, span.entry_count - first));
  // Index positions are global, the span's start plus the offset inside it. The raw bytes land in
  // block.scratch, which is reused across calls.
  auto raw = reader_.read_index(span.start_index + static_cast<std::uint32_t>(first), n, block.scratch);
  if (!raw) {
    block.error = ErrorChain::from(raw.error());
    return;
  }
  ByteCursor cursor(*raw);
  block.entries.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    auto e = QmaEntry::read(cursor);
    if (!e) {
      // A record that fails to decode stops the block; entries decoded before it stay alongside
      // the error.
      block.error = ErrorChain::from(DatError::bin_read(std::move(e).error()));
      return;
    }
    // A mismatched record is still kept. Its problem is keyed by the position it is about to take
    // in block.entries, and it carries the parse error only when the bytes name no valid
    // namespace.
    if (e->namespace_bytes != span.ns.bytes()) {
      auto own = e->namespace_id();
      block.record_problems.push_back(
          {block.entries.size(),
           own ? fmt::format("index record names namespace {} inside the span of {}", own->as_str(), span.ns.as_str())
               : fmt::format("index record names no valid namespace ({})", own.error().message()),
           own ? std::nullopt : std::optional<DatError>(own.error())});
    }
    block.entries.push_back(entry_of(*e, group));
  }
}

DatResult<Entry> QmaContainer::find(Namespace ns, std::uint32_t id) const {
  DatResult<QmaEntry> found = [&]() -> DatResult<QmaEntry> {
    // With no namespace given, the reader resolves the ID only when the archive has exactly one
    // namespace.
    if (!ns) return reader_.find_entry(id);
    auto label = ResourceNamespace::create(*ns);
    if (!label) return std::unexpected(label.error());
    return reader_.find_entry_with_namespace_id(*label, id);
  }();
  if (!found) return std::unexpected(found.error());
  const auto& spans = reader_.spans();
  // The group is recovered by matching the found record's namespace bytes against the spans. A
  // record matching none is reported under group 0.
  const auto span = std::find_if(spans.begin(), spans.end(),
                                 [&](const NamespaceSpan& s) { return s.ns.bytes() == found->namespace_bytes; });
  return entry_of(*found, span == spans.end() ? 0 : static_cast<std::uint32_t>(span - spans.begin()));
}

DatResult<std::vector<std::uint8_t>> QmaContainer::read_payload(const Entry& entry, Decompressor* ctx) const {
  QM_TRY_VOID(check_stored_size(entry));
  return reader_.read_entry_data(record_of(entry), ctx);
}

DatResult<std::optional<std::vector<std::uint8_t>>> QmaContainer::payload_from_stored(
    const Entry& entry, std::span<const std::uint8_t> stored, Decompressor* ctx) const {
  QM_TRY_VOID(check_stored_size(entry));
  // nullopt tells the caller the stored bytes already are the payload, so nothing is decoded or
  // copied.
  if (!compressed(entry)) return std::nullopt;
  auto payload = reader_.decode_entry_data(record_of(entry), stored, ctx);
  if (!payload) return std::unexpected(std::move(payload).error());
  return std::optional(std::move(*payload));
}

DatResult<void> QmaContainer::read_payload_to(const Entry& entry, const PayloadSink& sink, Decompressor* ctx) const {
  QM_TRY_VOID(check_stored_size(entry));
  return reader_.read_entry_data_to(record_of(entry), sink, ctx);
}

DatResult<std::uint64_t> QmaContainer::payload_size(const Entry& entry) const {
  // Computed from the record's fields alone, with no file access.
  return record_of(entry).payload_size();
}

DatResult<std::vector<std::uint8_t>> QmaContainer::payload_head(const Entry& entry, std::size_t n,
                                                                Decompressor* ctx) const {
  return reader_.read_entry_head(record_of(entry), n, ctx);
}

std::uint64_t QmaContainer::read_cost(const Entry& entry) const {
  // Counts bytes read from disk plus bytes produced. For example, 100 stored and 400 decoded cost
  // 500; a plain entry counts its one size twice.
  return std::uint64_t{entry.stored_size} + entry.size;
}

DatResult<std::vector<Extent>> QmaContainer::stored_extents(const Entry& entry) const {
  QM_TRY_VOID(reader_.check_stored_range(record_of(entry)));
  // An empty stored payload occupies no file range, so it yields no extent at all.
  if (entry.stored_size == 0) return std::vector<Extent>{};
  return std::vector<Extent>{{entry.offset, entry.stored_size}};
}

DatResult<void> QmaContainer::layout_extents(const ExtentSink& sink) const {
  // Opening checked that the metadata and the index lie inside the file, and their sizes fit in
  // 32 bits.
  sink({0, static_cast<std::uint32_t>(QmaHeader::kSize)});
  // The metadata block ends where the index begins, so its start is the index offset minus its
  // size.
  sink({reader_.index_offset() - reader_.metadata_size(), reader_.metadata_size()});
  sink({reader_.index_offset(), static_cast<std::uint32_t>(std::uint64_t{QmaEntry::kSize} * reader_.entry_count())});
  return {};
}

bool QmaContainer::compressed(const Entry& e) const { return (e.flags & kFlagCompressed) != 0; }

EntryFacts QmaContainer::facts(const Entry& e) const {
  return EntryFacts{e.size, e.offset, e.flags, compressed(e), (e.flags & kFlagPruned) != 0, e.stored_size, {}, {}};
}

void QmaContainer::list_line(const Entry& e, std::string& out) const {
  // One line per entry of a listing of millions: the format is compiled, and written through
  // fmt's own buffer (a string's back inserter costs a call per character).
  fmt::memory_buffer line;
  fmt::format_to(fmt::appender(line), FMT_COMPILE("{}:{:08X} - {:<28} - Size: {:<10} - Offset: {:08X} - Flags: {:02X}"),
                 groups_[e.group].ns->as_str(), e.id, format_type_label(e.type), e.size, e.offset, e.flags);
  out.append(line.data(), line.size());
}

std::vector<std::string> QmaContainer::info_lines(const Entry& e) const {
  return {fmt::format("Namespace: {}", groups_[e.group].ns->as_str()), fmt::format("File ID:   {:08X}", e.id),
          fmt::format("Type:      {}", format_type_label(e.type)), fmt::format("Size:      {}", e.size),
          fmt::format("Offset:    {:08X}", e.offset), fmt::format("Flags:     {:02X}", e.flags),
          fmt::format("Pruned:    {}", (e.flags & kFlagPruned) != 0),
          fmt::format("Compressed:{}", (e.flags & kFlagCompressed) != 0)};
}

}  // namespace quillmere_dat::archive
