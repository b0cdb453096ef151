#pragma once
// The entries of a container as hash and diff walk them: the library's entry cursor, narrowed to
// a selection, with each entry's namespace and a check that an archive's file IDs rise. Pulled by
// the caller, so two containers can be walked side by side. Reading and hashing an entry are
// functions of that one entry, for the parallel stage of the ordered pipeline.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quillmere_dat/archive/reader.hpp"
#include "quillmere_dat/container_walk.hpp"
#include "quillmere_dat/error_chain.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_dat/selection.hpp"
#include "quillmere_dat/sha256.hpp"

namespace quillmere_dat {

struct EntryRef {
  WalkEntry entry;
  std::optional<archive::ResourceNamespace> ns;  // the span's; a DAT database's dataset namespace
  // Set when the record's file ID does not rise above the one before it in its span (the ID
  // named here): a duplicate when equal, else out of order. A DAT database never sets it.
  std::optional<std::uint32_t> not_after;
};

class EntryStream {
 public:
  // A DAT database in ascending ID order (`ns` ignored, as by every command), or the spans of an
  // archive (all, or the one labelled `ns`, as select_spans chooses) in index order; only the
  // entries `select` matches. The order check covers every record, selected or not.
  static ChainResult<EntryStream> open(const Provider& provider, const std::filesystem::path& path, Namespace ns,
                                       EntrySelection select = {});

  // The next entry, or none at the end. An index block that cannot be read ends the walk.
  ChainResult<std::optional<EntryRef>> next();

  // Entries before selection, for progress totals.
  std::uint64_t total() const { return cursor_->total(); }
  // The namespaces walked: one for a DAT database, the chosen spans of an archive.
  std::size_t namespace_count() const { return dat_ ? 1 : cursor_->spans().size(); }
  // The archive spans walked; none for a DAT database.
  const std::vector<archive::NamespaceSpan>& spans() const { return cursor_->spans(); }

 private:
  EntryStream() = default;
  std::optional<EntryCursor> cursor_;
  bool dat_ = false;
  std::optional<archive::ResourceNamespace> dat_ns_;
  EntrySelection select_;
  std::optional<std::size_t> previous_span_;
  std::uint32_t previous_ = 0;
};

// An entry's payload, decompressed (`ctx`, the calling thread's, is reused for archive entries).
// A DAT entry whose compressed data yields another length than it declares fails with Corruption,
// "Compressed data yields {} of its {} bytes"; an archive entry stored plainly whose two sizes
// disagree, "size {} differs from stored size {}".
DatResult<std::vector<std::uint8_t>> read_entry(const Provider& provider, const EntryRef& entry,
                                                archive::Decompressor* ctx = nullptr);

struct EntryDigest {
  Sha256Digest digest{};
  std::uint64_t size = 0;
};
// The SHA-256 of an entry's payload, read as read_entry reads it; an archive entry's payload is
// hashed as it is decompressed, never held whole.
DatResult<EntryDigest> hash_entry(const Provider& provider, const EntryRef& entry, Sha256& hasher,
                                  archive::Decompressor* ctx = nullptr);

// "{ID:08X}" for a DAT entry, "{namespace}:{ID:08X}" for an archive entry.
std::string entry_label(const EntryRef& entry);
// Where unpack writes the entry, as entry_path of container_walk.hpp.
std::string entry_path(const EntryRef& entry, bool in_folder);

// What hash_container hands over, one call at a time in entry order; an error returned ends the
// walk with it.
struct HashObserver {
  // Once the walk is known to be possible, before the first entry, with the entries it passes
  // before the selection.
  std::function<void(std::uint64_t total)> start;
  // Each selected entry with its path (as unpack names it, in a folder per namespace when an
  // archive has several) and its digest.
  std::function<ChainResult<void>(const EntryRef& entry, const std::string& path, const EntryDigest& hashed)> hashed;
};

// The SHA-256 of every selected entry's payload, computed on up to `jobs` threads and handed
// over in entry order, as the hash command prints them. Refuses an archive whose namespaces
// would share a folder or whose index does not rise strictly; a payload that cannot be read ends
// the walk ("Failed to read entry {label}" around its error).
ChainResult<void> hash_container(const Provider& provider, const std::filesystem::path& path, Namespace ns,
                                 const EntrySelection& select, unsigned jobs, const HashObserver& observer);

}  // namespace quillmere_dat
