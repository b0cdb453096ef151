#pragma once
// Entries of a whole container one at a time, in the order unpack writes them, pulled by the
// caller so two containers can be walked side by side. Reading an entry's payload is a function
// of that one entry, so the reads can later run in a pipeline stage of their own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quillmere_dat/archive/reader.hpp"
#include "quillmere_dat/error_chain.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_dat/selection.hpp"
#include "quillmere_dat/sha256.hpp"

namespace quillmere_dat {

// The namespace a DAT database's entries take in an archive: "eor/portal" or "eor/cell" for
// those datasets, none for the others.
std::optional<std::string_view> dataset_namespace(DatDatasetKind kind);

struct EntryRef {
  std::optional<archive::ResourceNamespace> ns;  // the span's; a DAT database's dataset namespace
  std::uint32_t file_id = 0;
  std::uint32_t type_id = 0;
  std::optional<archive::QmaEntry> record;  // an archive entry's index record
  // Set when the record's file ID does not rise above the one before it in its span (the ID
  // named here): a duplicate when equal, else out of order. A DAT database never sets it.
  std::optional<std::uint32_t> not_after;
};

class EntryStream {
 public:
  // A DAT database in ascending ID order (`ns` ignored, as by every command), or the spans of an
  // archive (all, or the one labelled `ns`, as select_spans chooses) in index order; only the
  // entries `select` matches.
  static ChainResult<EntryStream> open(const Provider& provider, const std::filesystem::path& path, Namespace ns,
                                       EntrySelection select = {});

  // The next entry, or none at the end. An index block that cannot be read ends the walk.
  ChainResult<std::optional<EntryRef>> next();

  // Entries before filtering, for progress totals.
  std::uint64_t total() const { return total_; }
  // The namespaces walked: one for a DAT database, the chosen spans of an archive.
  std::size_t namespace_count() const { return reader_ ? spans_.size() : 1; }
  // The archive spans walked; none for a DAT database.
  const std::vector<archive::NamespaceSpan>& spans() const { return spans_; }

 private:
  EntryStream() = default;
  const DatDatabase* db_ = nullptr;
  const archive::QmaReader* reader_ = nullptr;
  EntrySelection select_;
  std::uint64_t total_ = 0;
  // DAT database
  std::vector<std::uint32_t> ids_;
  std::optional<archive::ResourceNamespace> dat_ns_;
  DatDatasetKind kind_{};
  // archive: the current span, its next index position and a block of records read ahead
  std::vector<archive::NamespaceSpan> spans_;
  std::size_t span_ = 0;
  std::uint32_t position_ = 0;
  std::vector<archive::QmaEntry> block_;
  std::size_t in_block_ = 0;
  std::optional<std::uint32_t> previous_;
  std::size_t next_id_ = 0;
};

// An entry's payload, decompressed. A DAT entry whose compressed data yields fewer or more bytes
// than it declares fails with Corruption, "Compressed data yields {} of its {} bytes".
DatResult<std::vector<std::uint8_t>> read_entry(const Provider& provider, const EntryRef& entry);

// The same payload handed to `sink` in pieces, with the same checks: an archive entry never sits
// in memory whole. Returns the payload's length.
DatResult<std::uint64_t> read_entry_to(const Provider& provider, const EntryRef& entry,
                                       const archive::QmaReader::PayloadSink& sink);

struct EntryDigest {
  Sha256Digest digest{};
  std::uint64_t size = 0;
};
// The SHA-256 of an entry's payload, read as read_entry_to reads it.
DatResult<EntryDigest> hash_entry(const Provider& provider, const EntryRef& entry, Sha256& hasher);

}  // namespace quillmere_dat
