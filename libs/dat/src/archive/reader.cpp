/*
 * Reads QMA archives. from_source validates the header and the metadata block once and keeps the
 * namespace spans that split the index into sorted, contiguous runs, one per namespace. Lookups
 * find a span by namespace and then binary-search its records on the file, reading one index
 * record per probe. They therefore rely on spans being sorted by namespace and on records within a
 * span being sorted by file ID. Payload reads check that a record's stored range lies inside the
 * file and read the stored bytes whole. They then return those bytes as they are or decode them
 * with zstd into a buffer, into a sink in pieces, or only as a leading head.
 */
#include "quillmere_dat/archive/reader.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <utility>

#include <zstd.h>

#include "zstd_codec.hpp"

namespace quillmere_dat::archive {

namespace {

constexpr std::uint64_t kEntrySize = QmaEntry::kSize;

DatError corruption(std::string message) { return DatError::corruption(std::move(message)); }

// The namespace spans of the metadata block, checked against each other and the header.
DatResult<std::vector<NamespaceSpan>> read_spans(const utils::File& file, std::uint64_t metadata_offset,
                                                 std::uint32_t metadata_size, std::uint32_t total) {
  std::vector<NamespaceSpan> spans;
  // An empty block means no spans; from_source accepts that only for an archive with no entries.
  if (metadata_size == 0) return spans;
  // The header checks put the whole block inside the file, so its size is backed by data.
  std::vector<std::uint8_t> block(metadata_size);
  if (auto r = utils::read_exact_at_compat(file, block, metadata_offset); !r)
    return std::unexpected(DatError::io(r.error()));
  ByteCursor cursor(block);
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(DatError::bin_read(std::move(count).error()));
  // The block is a 32-bit count followed by 40 bytes per namespace, and it must be exactly that
  // long. For example, 3 namespaces need 4 + 120 = 124 bytes.
  const std::uint64_t required = 4 + std::uint64_t{40} * *count;
  if (required != metadata_size)
    return std::unexpected(corruption(fmt::format(
        "QMA metadata size mismatch: header says {}, metadata contents require {}", metadata_size, required)));

  std::uint32_t expected_start = 0;
  for (std::uint32_t k = 0; k < *count; ++k) {
    auto record = QmaNamespaceIndexEntry::read(cursor);
    if (!record) return std::unexpected(DatError::bin_read(std::move(record).error()));
    auto ns = ResourceNamespace::from_bytes(record->namespace_bytes);
    if (!ns) return std::unexpected(std::move(ns).error());
    // Strictly increasing order both forbids duplicate namespaces and lets
    // find_entry_with_namespace_id locate a span with lower_bound.
    if (k > 0 && !(spans.back().ns < *ns))
      return std::unexpected(corruption("QMA namespace metadata is not strictly sorted"));
    // Each span must begin where the previous one ended, starting at 0, so the spans tile the
    // index without gaps or overlap.
    if (record->start_index != expected_start)
      return std::unexpected(corruption(fmt::format("QMA namespace metadata is not contiguous: expected start {}, found {}",
                                                    expected_start, record->start_index)));
    const std::uint64_t end = std::uint64_t{record->start_index} + record->entry_count;
    // Computed in 64 bits so that a start and count near the 32-bit limit cannot wrap before they
    // are compared.
    if (end > UINT32_MAX) return std::unexpected(corruption("QMA namespace span overflow"));
    if (end > total)
      return std::unexpected(
          corruption(fmt::format("QMA namespace span exceeds total entry count ({} > {})", end, total)));
    spans.push_back({*ns, record->start_index, record->entry_count});
    expected_start = static_cast<std::uint32_t>(end);
  }
  // The last span must end exactly at the header's entry count. Spans of 5 and 7 entries under a
  // header of 13 leave one record in no namespace and are refused.
  if (expected_start != total)
    return std::unexpected(corruption(
        fmt::format("QMA namespace metadata covered {} entries but header declares {}", expected_start, total)));
  return spans;
}

}  // namespace

DatResult<QmaReader> QmaReader::open(const std::filesystem::path& path) {
  auto file = utils::File::open_read(path);
  if (!file) return std::unexpected(DatError::path_error(path, file.error()));
  return from_source(std::move(*file));
}

DatResult<QmaReader> QmaReader::from_source(utils::File file) {
  std::array<std::uint8_t, QmaHeader::kSize> raw{};
  if (auto r = utils::read_exact_at_compat(file, raw, 0); !r) return std::unexpected(DatError::io(r.error()));
  ByteCursor cursor(raw);
  auto header = QmaHeader::read(cursor);
  if (!header) return std::unexpected(DatError::bin_read(std::move(header).error()));
  if (header->magic != kQmaMagic) return std::unexpected(DatError::invalid_magic("QMA"));
  if (header->version != kQmaVersion) return std::unexpected(DatError::unsupported_version(header->version));

  auto len = utils::len_compat(file);
  if (!len) return std::unexpected(DatError::io(len.error()));

  // The index size is computed in 64 bits and must fit in 32. Its end must neither overflow nor
  // pass the end of the file.
  const std::uint64_t index_size = kEntrySize * header->entry_count;
  if (index_size > UINT32_MAX) return std::unexpected(corruption("QMA index size overflow"));
  if (header->index_offset > UINT64_MAX - index_size) return std::unexpected(corruption("QMA index range overflow"));
  const std::uint64_t index_end = header->index_offset + index_size;
  if (index_end > *len)
    return std::unexpected(corruption(fmt::format("QMA index extends beyond file size ({} > {})", index_end, *len)));
  if (header->index_offset < header->metadata_size) return std::unexpected(corruption("QMA metadata offset underflow"));
  // The metadata block sits directly before the index, so its offset is derived, not stored. For
  // example, an index at 1000 with 124 bytes of metadata puts the block at 876, which must not
  // reach back into the header.
  const std::uint64_t metadata_offset = header->index_offset - header->metadata_size;
  if (metadata_offset < QmaHeader::kSize)
    return std::unexpected(corruption(fmt::format("QMA metadata offset {} is within header area", metadata_offset)));
  // Without metadata, entries would belong to no namespace, and read_spans would return no spans
  // for them.
  if (header->entry_count != 0 && header->metadata_size == 0)
    return std::unexpected(corruption("QMA v2 archives with entries must include namespace metadata"));

  auto spans = read_spans(file, metadata_offset, header->metadata_size, header->entry_count);
  if (!spans) return std::unexpected(std::move(spans).error());
  return QmaReader(std::move(file), *header, *len, std::move(*spans));
}

DatResult<QmaEntry> QmaReader::find_entry(std::uint32_t file_id) const {
  // An ID alone is unambiguous only with a single namespace. Several namespaces require an
  // explicit one, and zero spans means an empty archive in which nothing is found.
  if (spans_.size() == 1) return find_entry_with_namespace_id(spans_.front().ns, file_id);
  if (spans_.size() > 1)
    return std::unexpected(
        DatError::other("QMA v2 archive contains multiple namespaces; explicit namespace lookup is required"));
  return std::unexpected(DatError::not_found(file_id));
}

DatResult<QmaEntry> QmaReader::find_entry_with_namespace_id(const ResourceNamespace& ns, std::uint32_t file_id) const {
  // Spans are strictly sorted by namespace, as checked on open, so lower_bound finds the one span
  // that could match.
  const auto span = std::lower_bound(spans_.begin(), spans_.end(), ns,
                                     [](const NamespaceSpan& s, const ResourceNamespace& n) { return s.ns < n; });
  if (span == spans_.end() || span->ns != ns || span->entry_count == 0)
    return std::unexpected(DatError::not_found(file_id));

  // Both bounds inclusive; the span was validated to lie inside the index.
  std::uint32_t low = span->start_index;
  std::uint32_t high = span->start_index + span->entry_count - 1;
  while (low <= high) {
    const std::uint32_t mid = low + (high - low) / 2;
    auto entry = read_entry_at(mid);
    if (!entry) return std::unexpected(std::move(entry).error());
    if (entry->file_id == file_id) return entry;
    if (entry->file_id > file_id) {
      // high may not go below the span's first record. Stopping here also keeps mid - 1 from
      // wrapping: a span at position 0 whose single record has a larger ID would otherwise set
      // high to UINT32_MAX.
      if (mid == span->start_index) break;
      high = mid - 1;
    } else {
      low = mid + 1;  // cannot wrap: high < UINT32_MAX since start + count fits in 32 bits
    }
  }
  return std::unexpected(DatError::not_found(file_id));
}

DatResult<QmaEntry> QmaReader::read_entry_at(std::uint32_t index) const {
  if (index >= header_.entry_count)
    return std::unexpected(DatError::other(
        fmt::format("QMA index position {} is beyond the {} index records", index, header_.entry_count)));
  // Each probe is one positioned read of a single fixed-size record.
  auto entries = read_entries(index, 1);
  if (!entries) return std::unexpected(std::move(entries).error());
  return entries->front();
}

DatResult<std::span<const std::uint8_t>> QmaReader::read_index(std::uint32_t first, std::uint32_t count,
                                                               std::vector<std::uint8_t>& buffer) const {
  // Zero records give an empty view without reading or resizing the buffer.
  if (count == 0) return std::span<const std::uint8_t>{};
  // Positions past the header's count are not part of the index, whatever bytes lie there.
  if (std::uint64_t{first} + count > header_.entry_count)
    return std::unexpected(DatError::other(fmt::format(
        "QMA index positions {} to {} are beyond the {} index records", first, std::uint64_t{first} + count - 1,
        header_.entry_count)));
  // Within the validated index, so the buffer is backed by the file.
  buffer.resize(static_cast<std::size_t>(kEntrySize * count));
  if (auto r = utils::read_exact_at_compat(file_, buffer, header_.index_offset + kEntrySize * first); !r)
    return std::unexpected(DatError::io(r.error()));
  // The view borrows the caller's buffer and stays valid only until that buffer changes.
  return std::span<const std::uint8_t>(buffer);
}

DatResult<std::vector<QmaEntry>> QmaReader::read_entries(std::uint32_t first, std::uint32_t count) const {
  std::vector<std::uint8_t> raw;
  auto bytes = read_index(first, count, raw);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  ByteCursor cursor(*bytes);
  std::vector<QmaEntry> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto entry = QmaEntry::read(cursor);
    if (!entry) return std::unexpected(DatError::bin_read(std::move(entry).error()));
    out.push_back(*entry);
  }
  return out;
}

namespace {

DatResult<void> check_range(const QmaEntry& entry, std::uint64_t file_len) {
  // Checked before the addition so that offset + comp_size cannot wrap past zero and appear to be
  // in range.
  if (entry.offset > UINT64_MAX - entry.comp_size)
    return std::unexpected(corruption(fmt::format("Entry offset overflow for 0x{:08X}: offset {} + comp_size {}",
                                                  entry.file_id, entry.offset, entry.comp_size)));
  if (entry.offset + entry.comp_size > file_len)
    return std::unexpected(corruption(fmt::format("Entry range out of bounds for 0x{:08X}: offset {} + comp_size {} > file_len {}",
                                                  entry.file_id, entry.offset, entry.comp_size, file_len)));
  return {};
}

DatError size_mismatch(const QmaEntry& entry, std::uint64_t got) {
  return corruption(fmt::format("Decompressed size mismatch for 0x{:08X}: expected {}, got {}", entry.file_id,
                                entry.size, got));
}

}  // namespace

DatResult<void> QmaReader::check_stored_range(const QmaEntry& entry) const { return check_range(entry, file_len_); }

Decompressor::Decompressor() : dctx_(ZSTD_createDCtx()) {}
Decompressor::~Decompressor() { ZSTD_freeDCtx(dctx_); }
// The moved-from object keeps a null context, which ZSTD_freeDCtx accepts when its destructor
// runs.
Decompressor::Decompressor(Decompressor&& other) noexcept : dctx_(std::exchange(other.dctx_, nullptr)) {}

DatResult<std::vector<std::uint8_t>> QmaReader::read_entry_data(const QmaEntry& entry, Decompressor* ctx) const {
  QM_TRY_VOID(check_range(entry, file_len_));
  // The whole stored form, comp_size bytes, is read into memory before any decoding.
  std::vector<std::uint8_t> stored(entry.comp_size);
  if (auto r = utils::read_exact_at_compat(file_, stored, entry.offset); !r)
    return std::unexpected(DatError::io(r.error()));
  if (!entry.is_compressed()) return stored;
  return decode_entry_data(entry, stored, ctx);
}

DatResult<std::vector<std::uint8_t>> QmaReader::decode_entry_data(const QmaEntry& entry,
                                                                  std::span<const std::uint8_t> stored,
                                                                  Decompressor* ctx) const {
  // Decoding is bounded by the record's size; a null ctx passes no reusable context.
  auto payload = detail::decompress_bounded(stored, entry.size, ctx ? ctx->get() : nullptr);
  if (!payload) return std::unexpected(DatError::decompression_failed(entry.file_id));
  // A frame that decodes cleanly to a length other than size is still corruption.
  if (payload->size() != entry.size) return std::unexpected(size_mismatch(entry, payload->size()));
  return std::move(*payload);
}

DatResult<void> QmaReader::read_entry_data_to(const QmaEntry& entry, const PayloadSink& sink,
                                              Decompressor* ctx) const {
  QM_TRY_VOID(check_range(entry, file_len_));
  std::vector<std::uint8_t> stored(entry.comp_size);
  if (auto r = utils::read_exact_at_compat(file_, stored, entry.offset); !r)
    return std::unexpected(DatError::io(r.error()));
  // A plain payload goes to the sink in a single call.
  if (!entry.is_compressed()) return sink(stored);

  std::optional<DatError> refused;
  // The sink's own error is saved so that a refusal is reported as itself, not as a decompression
  // failure; returning false signals that refusal.
  auto outcome = detail::decompress_to(stored, entry.size, [&](std::span<const std::uint8_t> piece) {
    if (auto r = sink(piece); !r) {
      refused = std::move(r).error();
      return false;
    }
    return true;
  }, ctx ? ctx->get() : nullptr);
  // Checked before ok, because a refusal is the sink's failure and not the frame's.
  if (outcome.sink_refused) return std::unexpected(std::move(*refused));
  if (!outcome.ok) return std::unexpected(DatError::decompression_failed(entry.file_id));
  if (outcome.produced != entry.size) return std::unexpected(size_mismatch(entry, outcome.produced));
  return {};
}

DatResult<std::vector<std::uint8_t>> QmaReader::read_entry_head(const QmaEntry& entry, std::size_t n,
                                                                Decompressor* ctx) const {
  QM_TRY_VOID(check_range(entry, file_len_));
  // wanted never exceeds the payload, so asking for more than exists yields the whole payload.
  const std::size_t wanted = std::min<std::size_t>(n, entry.payload_size());
  // Enough for the frame header and a first block in the common case; read more only if the
  // frame's start yields fewer bytes than wanted.
  std::size_t chunk = std::max<std::size_t>(wanted, 4096);
  for (;;) {
    // A plain entry needs exactly wanted bytes. A compressed one reads a prefix of its stored
    // bytes, capped at comp_size.
    const std::size_t take = entry.is_compressed() ? std::min<std::size_t>(chunk, entry.comp_size) : wanted;
    std::vector<std::uint8_t> stored(take);
    if (auto r = utils::read_exact_at_compat(file_, stored, entry.offset); !r)
      return std::unexpected(DatError::io(r.error()));
    if (!entry.is_compressed()) return stored;
    auto head = detail::decompress_head(stored, wanted, ctx ? ctx->get() : nullptr);
    if (!head) return std::unexpected(DatError::decompression_failed(entry.file_id));
    // Ends when the head is complete or the whole stored frame was already given; otherwise the
    // prefix doubles. With wanted 100 and comp_size 20000, prefixes of 4096, 8192 and 16384 may be
    // tried before all 20000, and that last pass always returns.
    if (head->size() == wanted || take == entry.comp_size) return std::move(*head);
    chunk *= 2;
  }
}

}  // namespace quillmere_dat::archive
