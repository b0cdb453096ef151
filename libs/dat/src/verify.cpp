#include "quillmere_dat/verify.hpp"

#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>

#include "quillmere_dat/container_walk.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/lrs.hpp"
#include "quillmere_dat/pipeline.hpp"

namespace quillmere_dat {

namespace {

using archive::NamespaceSpan;
using archive::QmaEntry;
using archive::QmaReader;

std::string join(const std::vector<std::string>& problems) {
  std::string text;
  for (const auto& p : problems) {
    if (!text.empty()) text += "; ";
    text += p;
  }
  return text;
}

bool key_less(const QmaEntry& a, const QmaEntry& b) {
  if (a.namespace_bytes != b.namespace_bytes) return a.namespace_bytes < b.namespace_bytes;
  return a.file_id < b.file_id;
}

struct Item {
  WalkEntry entry;
  std::uint64_t skipped_before = 0;  // entries passed over by the selection since the last item
  std::vector<std::string> problems;
  std::uint64_t bytes = 0;  // decompressed, for the progress line
  std::optional<DatResult<Sha256Digest>> digest;  // when the observer asks for digests
};

// What an entry's index record tells without its payload: each span's records carry its
// namespace and ascend strictly by (namespace, file ID), and a stored entry's sizes agree. The
// order is a property of the whole index, so every record counts, selected or not.
void check_record(const NamespaceSpan& span, const QmaEntry& e, std::optional<QmaEntry>& previous,
                  std::vector<std::string>& problems) {
  if (e.namespace_bytes != span.ns.bytes()) {
    auto own = e.namespace_id();
    problems.push_back(own ? fmt::format("index record names namespace {} inside the span of {}", own->as_str(),
                                         span.ns.as_str())
                           : fmt::format("index record names no valid namespace ({})", own.error().message()));
  }
  if (previous && !key_less(*previous, e)) {
    if (!key_less(e, *previous)) problems.push_back("duplicate index record");
    else problems.push_back(fmt::format("index record out of order after {:08X}", previous->file_id));
  }
  previous = e;
  if (!e.is_compressed() && e.size != e.comp_size)
    problems.push_back(fmt::format("size {} differs from stored size {}", e.size, e.comp_size));
}

// The payload read: a DAT entry's block chain and, when compressed, its decompression (the
// decoder never fails, so a damaged stream shows only as output shorter than it declares); an
// archive entry's range, and its decompression, which checks its size. With `hasher` (the
// calling thread's), the digest of a sound payload.
void check_payload(const DatDatabase* db, const QmaReader* reader, Item& item, archive::Decompressor& ctx,
                   Sha256* hasher) {
  auto digest = [&](std::span<const std::uint8_t> payload) {
    item.bytes = payload.size();
    if (!hasher || !item.problems.empty()) return;
    hasher->update(payload);
    item.digest = hasher->finish();
  };
  if (const auto* e = std::get_if<DatFileEntry>(&item.entry.record)) {
    auto stored = db->read_file_data(e->offset, e->size);
    if (!stored) {
      item.problems.push_back(stored.error().message());
      return;
    }
    if (e->is_compressed() && stored->size() >= 4) {
      std::uint32_t declared;
      std::memcpy(&declared, stored->data(), 4);
      const auto payload = utils::decompress_lrs(*stored);
      if (payload.size() != declared)
        item.problems.push_back(fmt::format("Compressed data yields {} of its {} bytes", payload.size(), declared));
      digest(payload);
      return;
    }
    digest(*stored);
    return;
  }
  auto payload = reader->read_entry_data(std::get<QmaEntry>(item.entry.record), &ctx);
  if (!payload) item.problems.push_back(payload.error().message());
  else digest(*payload);
}

}  // namespace

ChainResult<VerifyCounts> verify_container(const Provider& provider, const std::filesystem::path& path, Namespace ns,
                                           const EntrySelection& select, unsigned jobs,
                                           const VerifyObserver& observer) {
  const auto* db = provider.dat();
  const auto* reader = provider.qma();
  std::optional<EntryCursor> cursor;
  std::optional<std::string_view> dat_ns;
  if (db) {
    cursor.emplace(EntryCursor::over_dat(*db));
    dat_ns = dat_namespace_label(*db);
  } else {
    auto spans = select_spans(*reader, path, ns);
    if (!spans) return std::unexpected(std::move(spans).error());
    cursor.emplace(EntryCursor::over_spans(*reader, std::move(*spans)));
  }

  if (auto started = observer.start(cursor->spans(), cursor->total()); !started) return std::unexpected(started.error());
  VerifyCounts counts;
  std::optional<QmaEntry> previous;
  // Entries the selection passes over are reported with the next item, so that every call of
  // the observer comes from the serial consumer and none races another.
  std::uint64_t skipped = 0;
  tbb::enumerable_thread_specific<archive::Decompressor> contexts;
  tbb::enumerable_thread_specific<Sha256> hashers;
  const bool digests = static_cast<bool>(observer.checked);
  auto walked = run_ordered<Item>(
      {jobs},
      [&]() -> ChainResult<std::optional<Item>> {
        for (;;) {
          auto next = cursor->next();
          if (!next) return std::unexpected(std::move(next).error());
          if (!*next) return std::optional<Item>{};
          Item item{std::move(**next), 0, {}, 0, std::nullopt};
          if (const auto* e = std::get_if<QmaEntry>(&item.entry.record))
            check_record(cursor->spans()[item.entry.span], *e, previous, item.problems);
          if (select.matches(item.entry.file_id, item.entry.type_id)) {
            item.skipped_before = std::exchange(skipped, 0);
            return std::optional<Item>(std::move(item));
          }
          ++skipped;
        }
      },
      [](const Item& item) -> std::uint64_t {
        if (const auto* e = std::get_if<QmaEntry>(&item.entry.record)) return std::uint64_t{e->comp_size} + e->size;
        return std::uint64_t{std::get<DatFileEntry>(item.entry.record).size} * 2;
      },
      [&](Item& item) { check_payload(db, reader, item, contexts.local(), digests ? &hashers.local() : nullptr); },
      [&](Item& item) -> ChainResult<void> {
        for (std::uint64_t i = 0; i < item.skipped_before; ++i) observer.advance(0);
        ++counts.checked;
        if (!item.problems.empty()) {
          ++counts.damaged;
          const auto label = db ? dat_ns : std::optional<std::string_view>(cursor->spans()[item.entry.span].ns.as_str());
          observer.damaged(label, item.entry.file_id, join(item.problems));
        }
        observer.advance(item.bytes);
        if (!digests) return {};
        const auto* span_ns = db ? nullptr : &cursor->spans()[item.entry.span].ns;
        return observer.checked(span_ns, item.entry.file_id, item.entry.type_id,
                                item.problems.empty() ? &*item.digest : nullptr);
      });
  if (!walked) return std::unexpected(std::move(walked).error());
  for (; skipped != 0; --skipped) observer.advance(0);
  return counts;
}

}  // namespace quillmere_dat
