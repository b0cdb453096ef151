/*
 * Computes the SHA-256 digest and length of every payload that a container walk yields and reports
 * each result to an observer. hash_entry streams one payload through a reused hasher without
 * holding the whole payload. hash_container gives each worker thread its own hasher and
 * decompression context and lets run_walk hash entries with up to `jobs` workers. A second step
 * wraps read errors with the entry's label or hands the digest to the observer.
 */
#include "quillmere_dat/container_hash.hpp"

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>

namespace quillmere_dat {

DatResult<EntryDigest> hash_entry(const Container& container, const Entry& entry, Sha256& hasher,
                                  archive::Decompressor* ctx) {
  std::uint64_t size = 0;
  auto read = container.read_payload_to(
      entry,
      [&](std::span<const std::uint8_t> piece) -> DatResult<void> {
        hasher.update(piece);
        size += piece.size();
        return {};
      },
      ctx);
  // A failed read leaves the hasher mid-way: finishing starts it afresh for the next entry.
  auto digest = hasher.finish();
  // The read error is checked first, so it is the one reported when both the read and finishing
  // fail.
  if (!read) return std::unexpected(std::move(read).error());
  if (!digest) return std::unexpected(std::move(digest).error());
  return EntryDigest{*digest, size};
}

ChainResult<void> hash_container(const Container& container, const std::filesystem::path& path,
                                 const WalkOptions& options, unsigned jobs, const HashObserver& observer) {
  auto opened = EntryWalk::open(container, path, options);
  if (!opened) return std::unexpected(std::move(opened).error());
  EntryWalk& walk = *opened;
  // Folder names are checked before hashing, so a clash fails the walk before observer.start is
  // called.
  if (walk.in_folders())
    if (auto folders = walk.folders({}); !folders) return std::unexpected(folders.error());
  observer.start(walk.total());
  tbb::enumerable_thread_specific<archive::Decompressor> contexts;
  tbb::enumerable_thread_specific<Sha256> hashers;
  using Hashed = std::optional<DatResult<EntryDigest>>;
  return run_walk<Hashed>(
      walk, {.jobs = jobs},
      [&](Walked<Hashed>& w) { w.data = hash_entry(container, w.item.entry, hashers.local(), &contexts.local()); },
      [&](Walked<Hashed>& w) -> ChainResult<void> {
        if (!*w.data)
          return std::unexpected(ErrorChain::from(w.data->error())
                                     .context(fmt::format("Failed to read entry {}", entry_label(container, w.item.entry))));
        return observer.hashed(w.item, walk.relative_path(w.item), **w.data);
      });
}

}  // namespace quillmere_dat
