#include "quillmere_dat/entry_stream.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "quillmere_dat/container_walk.hpp"
#include "quillmere_dat/lrs.hpp"

namespace quillmere_dat {

using archive::QmaEntry;
using archive::ResourceNamespace;

namespace {

// Index records read at once: few reads for a large span, little memory.
constexpr std::uint32_t kBlock = 4096;

// An uncompressed record whose two sizes disagree names a payload it does not hold.
DatResult<void> check_stored_size(const QmaEntry& e) {
  if (!e.is_compressed() && e.size != e.comp_size)
    return std::unexpected(DatError::corruption(fmt::format("size {} differs from stored size {}", e.size, e.comp_size)));
  return {};
}

// The LRS decoder never fails: damage shows as output of another length than declared.
DatResult<std::vector<std::uint8_t>> read_dat_entry(const DatDatabase& db, std::uint32_t id) {
  const auto found = db.entries().find(id);
  if (found == db.entries().end()) return std::unexpected(DatError::not_found(id));
  const DatFileEntry& entry = found->second;
  auto stored = db.read_file_data(entry.offset, entry.size);
  if (!stored || !entry.is_compressed()) return stored;
  auto payload = utils::decompress_lrs(*stored);
  std::uint32_t declared = 0;
  if (stored->size() >= 4) std::memcpy(&declared, stored->data(), 4);
  if (payload.size() != declared)
    return std::unexpected(DatError::corruption(
        fmt::format("Compressed data yields {} of its {} bytes", payload.size(), declared)));
  return payload;
}

}  // namespace

std::optional<std::string_view> dataset_namespace(DatDatasetKind kind) {
  switch (kind) {
    case DatDatasetKind::Portal: return archive::kPortalNamespace;
    case DatDatasetKind::Cell: return archive::kCellNamespace;
    default: return std::nullopt;
  }
}

ChainResult<EntryStream> EntryStream::open(const Provider& provider, const std::filesystem::path& path, Namespace ns,
                                           EntrySelection select) {
  EntryStream s;
  s.select_ = std::move(select);
  if (const auto* db = provider.dat()) {
    s.db_ = db;
    s.kind_ = dataset_kind(db->header());
    if (auto label = dataset_namespace(s.kind_)) s.dat_ns_ = *ResourceNamespace::create(*label);
    s.ids_ = db->sorted_ids();
    s.total_ = s.ids_.size();
    return s;
  }
  s.reader_ = provider.qma();
  auto spans = select_spans(*s.reader_, path, ns);
  if (!spans) return std::unexpected(std::move(spans).error());
  s.spans_ = std::move(*spans);
  for (const auto& span : s.spans_) s.total_ += span.entry_count;
  if (!s.spans_.empty()) s.position_ = s.spans_.front().start_index;
  return s;
}

ChainResult<std::optional<EntryRef>> EntryStream::next() {
  if (db_) {
    while (next_id_ < ids_.size()) {
      const std::uint32_t id = ids_[next_id_++];
      const auto type = static_cast<std::uint32_t>(db_->entries().at(id).file_type_in_dat(kind_));
      if (!select_.matches(id, type)) continue;
      return EntryRef{dat_ns_, id, type, std::nullopt, std::nullopt};
    }
    return std::optional<EntryRef>{};
  }
  while (span_ < spans_.size()) {
    const auto& span = spans_[span_];
    const std::uint32_t end = span.start_index + span.entry_count;  // validated not to wrap
    if (in_block_ == block_.size()) {
      if (position_ >= end) {
        if (++span_ < spans_.size()) position_ = spans_[span_].start_index;
        previous_.reset();
        continue;
      }
      const std::uint32_t n = std::min(kBlock, end - position_);
      auto block = reader_->read_entries(position_, n);
      if (!block) return std::unexpected(ErrorChain::from(block.error()));
      block_ = std::move(*block);
      in_block_ = 0;
      position_ += n;
    }
    const QmaEntry& e = block_[in_block_++];
    EntryRef ref{span.ns, e.file_id, e.type_id, e, std::nullopt};
    if (previous_ && e.file_id <= *previous_) ref.not_after = *previous_;
    else previous_ = e.file_id;
    if (!select_.matches(e.file_id, e.type_id)) continue;
    return ref;
  }
  return std::optional<EntryRef>{};
}

DatResult<std::vector<std::uint8_t>> read_entry(const Provider& provider, const EntryRef& entry) {
  if (!entry.record) {
    if (const auto* db = provider.dat()) return read_dat_entry(*db, entry.file_id);
    return std::unexpected(DatError::not_found(entry.file_id));
  }
  QM_TRY_VOID(check_stored_size(*entry.record));
  return provider.qma()->read_entry_data(*entry.record);
}

DatResult<std::uint64_t> read_entry_to(const Provider& provider, const EntryRef& entry,
                                       const archive::QmaReader::PayloadSink& sink) {
  if (!entry.record || !provider.qma()) {
    auto payload = read_entry(provider, entry);
    if (!payload) return std::unexpected(std::move(payload).error());
    QM_TRY_VOID(sink(*payload));
    return payload->size();
  }
  QM_TRY_VOID(check_stored_size(*entry.record));
  std::uint64_t length = 0;
  QM_TRY_VOID(provider.qma()->read_entry_data_to(*entry.record, [&](std::span<const std::uint8_t> piece) {
    length += piece.size();
    return sink(piece);
  }));
  return length;
}

DatResult<EntryDigest> hash_entry(const Provider& provider, const EntryRef& entry, Sha256& hasher) {
  auto size = read_entry_to(provider, entry, [&](std::span<const std::uint8_t> piece) -> DatResult<void> {
    hasher.update(piece);
    return {};
  });
  // A failed read leaves the hasher mid-way: start it afresh for the next entry.
  auto digest = hasher.finish();
  if (!size) return std::unexpected(std::move(size).error());
  if (!digest) return std::unexpected(std::move(digest).error());
  return EntryDigest{*digest, *size};
}

}  // namespace quillmere_dat
