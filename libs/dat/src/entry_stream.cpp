/*
 * Streams the entries of a DAT database, or of chosen spans of an archive, through an entry
 * selection, and hashes them. EntryStream::open picks the source and sets up a cursor over it.
 * next pulls records from that cursor, attaches each one's namespace and, within an archive span,
 * marks an ID that does not rise above the one before it. read_entry and hash_entry read one
 * entry's data for either kind of record. hash_container drives the stream through run_ordered
 * with a decompressor and a hasher per thread, and ends the run at the first out-of-order ID or
 * failed read.
 */
#include "quillmere_dat/entry_stream.hpp"

#include <cstring>

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>

#include "quillmere_dat/lrs.hpp"
#include "quillmere_dat/pipeline.hpp"

namespace quillmere_dat {

using archive::QmaEntry;
using archive::ResourceNamespace;

ChainResult<EntryStream> EntryStream::open(const Provider& provider, const std::filesystem::path& path, Namespace ns,
                                           EntrySelection select) {
  EntryStream s;
  s.select_ = std::move(select);
  // A DAT source does not use path or ns: all its entries share the one namespace its label gives,
  // if there is one.
  if (const auto* db = provider.dat()) {
    s.dat_ = true;
    s.cursor_.emplace(EntryCursor::over_dat(*db));
    if (auto label = dat_namespace_label(*db)) s.dat_ns_ = *ResourceNamespace::create(*label);
    return s;
  }
  // In an archive, path and ns choose which spans the cursor walks, and each span carries its own
  // namespace.
  auto spans = select_spans(*provider.qma(), path, ns);
  if (!spans) return std::unexpected(std::move(spans).error());
  s.cursor_.emplace(EntryCursor::over_spans(*provider.qma(), std::move(*spans)));
  return s;
}

ChainResult<std::optional<EntryRef>> EntryStream::next() {
  // Skips entries the selection rejects, so one call may read several records; an empty optional
  // means the cursor is done.
  for (;;) {
    auto next = cursor_->next();
    if (!next) return std::unexpected(std::move(next).error());
    if (!*next) return std::optional<EntryRef>{};
    EntryRef ref{std::move(**next), dat_ns_, std::nullopt};
    if (!dat_) {
      const std::size_t span = ref.entry.span;
      ref.ns = cursor_->spans()[span].ns;
      // IDs within one span must rise. An ID at or below the last rising one keeps that one in
      // previous_ and records it in not_after. For example, 5, 9, 7, 8 gives both 7 and 8 a
      // not_after of 9. Moving to a new span takes the else branch and restarts the comparison.
      if (previous_span_ == span && ref.entry.file_id <= previous_) ref.not_after = previous_;
      else previous_ = ref.entry.file_id;
      previous_span_ = span;
    }
    if (select_.matches(ref.entry.file_id, ref.entry.type_id)) return std::optional<EntryRef>(std::move(ref));
  }
}

DatResult<std::vector<std::uint8_t>> read_entry(const Provider& provider, const EntryRef& entry,
                                                archive::Decompressor* ctx) {
  if (const auto* e = std::get_if<DatFileEntry>(&entry.entry.record)) return read_dat_entry(*provider.dat(), *e);
  const auto& record = std::get<QmaEntry>(entry.entry.record);
  QM_TRY_VOID(check_stored_size(record));
  return provider.qma()->read_entry_data(record, ctx);
}

DatResult<EntryDigest> hash_entry(const Provider& provider, const EntryRef& entry, Sha256& hasher,
                                  archive::Decompressor* ctx) {
  std::uint64_t size = 0;
  auto read = [&]() -> DatResult<void> {
    // A DAT payload is read whole and then hashed, while an archive entry goes to the hasher piece
    // by piece as it is read; either way, size counts the bytes hashed.
    if (std::holds_alternative<DatFileEntry>(entry.entry.record)) {
      auto payload = read_entry(provider, entry, ctx);
      if (!payload) return std::unexpected(std::move(payload).error());
      hasher.update(*payload);
      size = payload->size();
      return {};
    }
    const auto& record = std::get<QmaEntry>(entry.entry.record);
    QM_TRY_VOID(check_stored_size(record));
    return provider.qma()->read_entry_data_to(
        record,
        [&](std::span<const std::uint8_t> piece) -> DatResult<void> {
          hasher.update(piece);
          size += piece.size();
          return {};
        },
        ctx);
  }();
  // A failed read leaves the hasher mid-way: finishing starts it afresh for the next entry.
  auto digest = hasher.finish();
  if (!read) return std::unexpected(std::move(read).error());
  if (!digest) return std::unexpected(std::move(digest).error());
  return EntryDigest{*digest, size};
}

std::string entry_label(const EntryRef& entry) {
  const bool archived = std::holds_alternative<QmaEntry>(entry.entry.record);
  // Only archive entries get a namespace prefix; a DAT entry shows its bare eight-digit hex ID
  // even when it has a namespace.
  if (archived && entry.ns) return fmt::format("{}:{:08X}", entry.ns->as_str(), entry.entry.file_id);
  return fmt::format("{:08X}", entry.entry.file_id);
}

std::string entry_path(const EntryRef& entry, bool in_folder) {
  return entry_path(entry.ns ? &*entry.ns : nullptr, entry.entry.file_id, entry.entry.type_id, in_folder);
}

namespace {

struct HashItem {
  EntryRef ref;
  std::optional<DatResult<EntryDigest>> hashed;
};

// The bytes an entry holds while it is hashed: its stored form, and a DAT entry's payload.
std::uint64_t in_flight_bytes(const WalkEntry& e) {
  if (const auto* q = std::get_if<QmaEntry>(&e.record)) return q->comp_size;
  // For example, 1000 stored bytes count as 2000, because a compressed payload's real size is
  // known only after it is read.
  return std::uint64_t{std::get<DatFileEntry>(e.record).size} * 2;
}

}  // namespace

ChainResult<void> hash_container(const Provider& provider, const std::filesystem::path& path, Namespace ns,
                                 const EntrySelection& select, unsigned jobs, const HashObserver& observer) {
  auto opened = EntryStream::open(provider, path, ns, select);
  if (!opened) return std::unexpected(std::move(opened).error());
  EntryStream& stream = *opened;
  // Several namespaces unpack into one folder each, and their paths say so.
  const bool in_folders = stream.namespace_count() > 1;
  if (in_folders)
    if (auto folders = namespace_folders(stream.spans(), path, {}); !folders) return std::unexpected(folders.error());
  observer.start(stream.total());
  // Each worker thread keeps its own decompressor and hasher and reuses them from one entry to the
  // next.
  tbb::enumerable_thread_specific<archive::Decompressor> contexts;
  tbb::enumerable_thread_specific<Sha256> hashers;
  return run_ordered<HashItem>(
      {jobs},
      [&]() -> ChainResult<std::optional<HashItem>> {
        auto next = stream.next();
        if (!next) return std::unexpected(std::move(next).error());
        if (!*next) return std::optional<HashItem>{};
        // An out-of-order ID ends the whole run with an error naming both IDs; that entry is never
        // hashed.
        if ((*next)->not_after)
          return std::unexpected(
              index_order_error(path, (*next)->ns->as_str(), (*next)->entry.file_id, *(*next)->not_after));
        return std::optional<HashItem>(HashItem{std::move(**next), std::nullopt});
      },
      [](const HashItem& item) { return in_flight_bytes(item.ref.entry); },
      [&](HashItem& item) { item.hashed = hash_entry(provider, item.ref, hashers.local(), &contexts.local()); },
      [&](HashItem& item) -> ChainResult<void> {
        // A failed read also ends the run, with the entry's label added as context; otherwise the
        // observer receives the digest and the entry's path.
        if (!*item.hashed)
          return std::unexpected(ErrorChain::from(item.hashed->error())
                                     .context(fmt::format("Failed to read entry {}", entry_label(item.ref))));
        return observer.hashed(item.ref, entry_path(item.ref, in_folders), **item.hashed);
      });
}

}  // namespace quillmere_dat
