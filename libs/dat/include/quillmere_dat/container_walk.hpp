#pragma once
// Walking a whole container: which namespaces a walk covers, the names unpack gives entries, and
// the index records of an archive read in blocks.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_dat/archive/reader.hpp"
#include "quillmere_dat/error_chain.hpp"

namespace quillmere_dat {

// Every span of the archive, or only the one labelled `ns`: an invalid label fails as the
// lookups do (InvalidNamespace), a label the archive lacks with "Namespace {} not found in {:?}".
ChainResult<std::vector<archive::NamespaceSpan>> select_spans(const archive::QmaReader& reader,
                                                              const std::filesystem::path& path,
                                                              std::optional<std::string_view> ns);

// The folder a namespace unpacks into: the label with "/", ":" and "\" as "_" (as in the default
// export names), and "." or ".." spelt with "_" so the folder stays inside the target.
std::string namespace_folder(const archive::ResourceNamespace& ns);

// The folder of each span (namespace_folder), or, when two spans would share a folder, the
// position of the first span whose folder an earlier one already has.
std::expected<std::vector<std::string>, std::size_t> namespace_folders(const std::vector<archive::NamespaceSpan>& spans);

// The same, a clash refused as the commands report it: "Two namespaces of {:?} unpack into the
// same folder {:?}", the folder under `outdir`.
ChainResult<std::vector<std::string>> namespace_folders(const std::vector<archive::NamespaceSpan>& spans,
                                                        const std::filesystem::path& path,
                                                        const std::filesystem::path& outdir);

// "{ID:08X}.{TYPE:X}": the name qma-pack reads back as that ID and type.
std::string entry_file_name(std::uint32_t file_id, std::uint32_t type_id);
// Where unpack writes the entry, relative to its folder: "{ID:08X}.{TYPE:X}", under the
// namespace's folder when `in_folder`.
std::string entry_path(const archive::ResourceNamespace* ns, std::uint32_t file_id, std::uint32_t type_id,
                       bool in_folder);
// An archive index whose file IDs do not rise strictly, `file_id` in namespace `ns` following
// `previous` (unpack and hash refuse it, since names would repeat): the duplicate error, or
// "Index of {:?} is not sorted: {ns}:{ID:08X} follows {ID:08X}".
ErrorChain index_order_error(const std::filesystem::path& path, std::string_view ns, std::uint32_t file_id,
                             std::uint32_t previous);

// Index records read per block by the walks below: 240 KiB.
inline constexpr std::uint32_t kIndexBlockRecords = 4096;

// Visits (position, record) for each index record of `span`, in index order, reading the index
// in blocks so a large span costs few reads and little memory.
template <class Visit>
ChainResult<void> for_each_span_record(const archive::QmaReader& reader, const archive::NamespaceSpan& span,
                                       Visit&& visit) {
  const std::uint32_t end = span.start_index + span.entry_count;  // validated not to wrap
  for (std::uint32_t first = span.start_index; first < end;) {
    const std::uint32_t n = std::min(kIndexBlockRecords, end - first);
    auto block = reader.read_entries(first, n);
    if (!block) return std::unexpected(ErrorChain::from(block.error()));
    for (std::uint32_t i = 0; i < n; ++i)
      if (auto r = visit(first + i, (*block)[i]); !r) return r;
    first += n;
  }
  return {};
}

// Up to `count` records from index position `first`, read in one go. A block that fails is read
// again record by record, so the error names the record a plain scan would, and the records
// before it are kept.
struct IndexBlock {
  std::vector<archive::QmaEntry> entries;
  std::optional<ErrorChain> error;
};
IndexBlock read_index_block(const archive::QmaReader& reader, std::uint32_t first, std::uint32_t count);

// for_each_span_record for a walk that names files by ID: a record whose file ID repeats the
// previous one's or is smaller fails the walk (a duplicate, or "Index of {:?} is not sorted"),
// since its file would replace or hide another. `path` is the archive's, for the message.
template <class Visit>
ChainResult<void> for_each_unique_span_record(const archive::QmaReader& reader, const std::filesystem::path& path,
                                              const archive::NamespaceSpan& span, Visit&& visit) {
  std::optional<std::uint32_t> previous;
  return for_each_span_record(reader, span, [&](std::uint32_t position, const archive::QmaEntry& e) -> ChainResult<void> {
    if (previous && e.file_id <= *previous)
      return std::unexpected(index_order_error(path, span.ns.as_str(), e.file_id, *previous));
    previous = e.file_id;
    return visit(position, e);
  });
}

// Visits every index record of an archive in index order, reading the index in large blocks.
template <class Visit>
ChainResult<void> for_each_index_record(const archive::QmaReader& reader, Visit&& visit) {
  const std::uint32_t total = reader.entry_count();
  for (std::uint32_t first = 0; first < total;) {
    const std::uint32_t n = std::min(kIndexBlockRecords, total - first);
    auto block = read_index_block(reader, first, n);
    for (const auto& entry : block.entries)
      if (auto r = visit(entry); !r) return r;
    if (block.error) return std::unexpected(std::move(*block.error));
    first += n;
  }
  return {};
}

}  // namespace quillmere_dat

#include <variant>

#include "quillmere_dat/database.hpp"

namespace quillmere_dat {

// One entry of a whole-container walk.
struct WalkEntry {
  std::size_t span = 0;  // index into the walk's spans (an archive), 0 for a DAT database
  std::uint32_t file_id = 0;
  std::uint32_t type_id = 0;  // the type list shows: the archive's, or the DAT entry's kind
  std::variant<DatFileEntry, archive::QmaEntry> record;
};

// The entries of a DAT database in ascending ID order, or of archive spans in index order, one
// at a time; an archive's index is read in blocks. Pulled by one thread.
class EntryCursor {
 public:
  static EntryCursor over_dat(const DatDatabase& db);
  static EntryCursor over_spans(const archive::QmaReader& reader, std::vector<archive::NamespaceSpan> spans);

  // The next entry, nullopt after the last, or the failure to read the index.
  ChainResult<std::optional<WalkEntry>> next();
  // How many entries the walk visits in all.
  std::uint64_t total() const { return total_; }
  const std::vector<archive::NamespaceSpan>& spans() const { return spans_; }

 private:
  EntryCursor() = default;
  const DatDatabase* db_ = nullptr;
  std::vector<std::uint32_t> ids_;
  DatDatasetKind kind_{};
  const archive::QmaReader* reader_ = nullptr;
  std::vector<archive::NamespaceSpan> spans_;
  std::size_t span_ = 0;
  std::uint32_t in_span_ = 0;  // records of the current span already handed out
  std::vector<archive::QmaEntry> block_;
  std::size_t block_at_ = 0;
  std::size_t next_id_ = 0;
  std::uint64_t total_ = 0;
};

// A DAT entry's payload, decompressed; compressed data that decodes to another length than it
// declares is corruption (the one check of the stored stream), so every whole-container walk
// refuses what hash and verify refuse.
DatResult<std::vector<std::uint8_t>> read_dat_entry(const DatDatabase& db, const DatFileEntry& entry);

// An archive entry stored plainly whose two sizes disagree names a payload it does not hold:
// Corruption "size {} differs from stored size {}". The reader itself returns the stored bytes;
// hash, verify and every whole-container walk refuse them.
DatResult<void> check_stored_size(const archive::QmaEntry& entry);

// The payload of a walked entry, decompressed as read_dat_entry does, an archive entry checked
// by check_stored_size first; `ctx` (the calling thread's) is reused for archive entries when
// given.
DatResult<std::vector<std::uint8_t>> read_walk_entry(const DatDatabase* db, const archive::QmaReader* reader,
                                                     const WalkEntry& entry, archive::Decompressor* ctx);

}  // namespace quillmere_dat
