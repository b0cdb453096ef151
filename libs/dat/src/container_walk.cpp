/*
 * Helpers for walking the entries of either a DAT database or a QMA archive: choosing namespace
 * spans, mapping namespaces to folder and file names, reporting index order errors and reading
 * index records. EntryCursor yields entries in one shape for both sources, by sorted id from a DAT
 * database or span by span from a QMA reader in blocks of at most kIndexBlockRecords records.
 * read_walk_entry then reads a yielded entry's payload from whichever source its record came from.
 */
#include "quillmere_dat/container_walk.hpp"

#include <cstring>
#include <set>

#include <fmt/format.h>

#include "quillmere_dat/lrs.hpp"
#include "quillmere_dat/quoting.hpp"

namespace quillmere_dat {

using archive::NamespaceSpan;
using archive::QmaReader;
using archive::ResourceNamespace;

ChainResult<std::vector<NamespaceSpan>> select_spans(const QmaReader& reader, const std::filesystem::path& path,
                                                     std::optional<std::string_view> ns) {
  // With no namespace requested, every span is returned in the reader's order.
  if (!ns) return reader.spans();
  auto label = ResourceNamespace::create(*ns);
  if (!label) return std::unexpected(ErrorChain::from(label.error()));
  // Returns the first span whose namespace equals the parsed label; a name that fails to parse is
  // an error before any search.
  for (const auto& span : reader.spans())
    if (span.ns == *label) return std::vector<NamespaceSpan>{span};
  return std::unexpected(ErrorChain::msg(fmt::format("Namespace {} not found in {}", *ns, quoted(path))));
}

std::string namespace_folder(const ResourceNamespace& ns) {
  std::string name(ns.as_str());
  // Separators become underscores, e.g. "a/b:c" becomes "a_b_c".
  for (auto& ch : name)
    if (ch == '/' || ch == ':' || ch == '\\') ch = '_';
  // After replacement a name can still be "." or "..", which as folders mean the current or parent
  // one; each becomes the same number of underscores.
  if (name == "." || name == "..") name.assign(name.size(), '_');
  return name;
}

std::expected<std::vector<std::string>, std::size_t> namespace_folders(const std::vector<NamespaceSpan>& spans) {
  std::vector<std::string> folders;
  std::set<std::string> taken;
  for (const auto& span : spans) {
    folders.push_back(namespace_folder(span.ns));
    // On a clash the error is the index of the later span; e.g. "a/b" and "a:b" both map to "a_b".
    if (!taken.insert(folders.back()).second) return std::unexpected(folders.size() - 1);
  }
  return folders;
}

std::string entry_file_name(std::uint32_t file_id, std::uint32_t type_id) {
  // File id as 8 uppercase hex digits and type id as unpadded hex: file 0x1A with type 0x3 gives
  // "0000001A.3".
  return fmt::format("{:08X}.{:X}", file_id, type_id);
}

ChainResult<std::vector<std::string>> namespace_folders(const std::vector<NamespaceSpan>& spans,
                                                        const std::filesystem::path& path,
                                                        const std::filesystem::path& outdir) {
  auto folders = namespace_folders(spans);
  if (folders) return std::move(*folders);
  const auto shared = outdir / namespace_folder(spans[folders.error()].ns);
  return std::unexpected(ErrorChain::msg(
      fmt::format("Two namespaces of {} unpack into the same folder {}", quoted(path), quoted(shared))));
}

std::string entry_path(const ResourceNamespace* ns, std::uint32_t file_id, std::uint32_t type_id, bool in_folder) {
  auto name = entry_file_name(file_id, type_id);
  // Without a namespace, or outside folder mode, the file name stands alone.
  if (in_folder && ns) return namespace_folder(*ns) + "/" + name;
  return name;
}

ErrorChain index_order_error(const std::filesystem::path& path, std::string_view ns, std::uint32_t file_id,
                             std::uint32_t previous) {
  // An id equal to its predecessor is a duplicate rather than a sort error.
  if (file_id == previous) return ErrorChain::from(DatError::duplicate_namespaced_id(std::string(ns), file_id));
  return ErrorChain::msg(
      fmt::format("Index of {} is not sorted: {}:{:08X} follows {:08X}", quoted(path), ns, file_id, previous));
}

IndexBlock read_index_block(const QmaReader& reader, std::uint32_t first, std::uint32_t count) {
  IndexBlock out;
  auto block = reader.read_entries(first, count);
  if (block) {
    out.entries = std::move(*block);
    return out;
  }
  // The block read failed; reading records one by one keeps every record before the first
  // unreadable one and records that one's error.
  for (std::uint32_t i = first; i < first + count; ++i) {
    auto one = reader.read_entry_at(i);
    if (!one) {
      out.error = ErrorChain::from(one.error());
      break;
    }
    out.entries.push_back(*one);
  }
  return out;
}

}  // namespace quillmere_dat

#include "quillmere_dat/file_type.hpp"

namespace quillmere_dat {

EntryCursor EntryCursor::over_dat(const DatDatabase& db) {
  EntryCursor c;
  c.db_ = &db;
  c.ids_ = db.sorted_ids();
  c.kind_ = dataset_kind(db.header());
  c.total_ = c.ids_.size();
  return c;
}

EntryCursor EntryCursor::over_spans(const archive::QmaReader& reader, std::vector<archive::NamespaceSpan> spans) {
  EntryCursor c;
  c.reader_ = &reader;
  c.spans_ = std::move(spans);
  for (const auto& s : c.spans_) c.total_ += s.entry_count;
  return c;
}

ChainResult<std::optional<WalkEntry>> EntryCursor::next() {
  if (db_) {
    // DAT entries go out in the order of sorted_ids, and each has group index 0.
    if (next_id_ == ids_.size()) return std::optional<WalkEntry>{};
    const auto& e = db_->entries().at(ids_[next_id_++]);
    return std::optional<WalkEntry>(WalkEntry{0, e.id, static_cast<std::uint32_t>(e.file_type_in_dat(kind_)), e});
  }
  while (span_ < spans_.size()) {
    const auto& span = spans_[span_];
    if (block_at_ == block_.size()) {
      // A span whose records are all read, including an empty span, moves the cursor on to the
      // next span.
      if (in_span_ == span.entry_count) {
        ++span_;
        in_span_ = 0;
        continue;
      }
      // Reads at most kIndexBlockRecords records at a time and never past the span's end.
      const std::uint32_t n = std::min(kIndexBlockRecords, span.entry_count - in_span_);
      auto block = reader_->read_entries(span.start_index + in_span_, n);
      if (!block) return std::unexpected(ErrorChain::from(block.error()));
      block_ = std::move(*block);
      block_at_ = 0;
      in_span_ += n;
    }
    const auto& e = block_[block_at_++];
    return std::optional<WalkEntry>(WalkEntry{span_, e.file_id, e.type_id, e});
  }
  return std::optional<WalkEntry>{};
}

// The LRS decoder never fails: damage shows as output of another length than declared.
DatResult<std::vector<std::uint8_t>> read_dat_entry(const DatDatabase& db, const DatFileEntry& entry) {
  auto stored = db.read_file_data(entry.offset, entry.size);
  // A failed read, or an entry that is not compressed, is returned as it was read.
  if (!stored || !entry.is_compressed()) return stored;
  auto payload = utils::decompress_lrs(*stored);
  std::uint32_t declared = 0;
  // The first 4 stored bytes, copied in host byte order, hold the declared length; fewer than 4
  // bytes leave it at 0.
  if (stored->size() >= 4) std::memcpy(&declared, stored->data(), 4);
  if (payload.size() != declared)
    return std::unexpected(
        DatError::corruption(fmt::format("Compressed data yields {} of its {} bytes", payload.size(), declared)));
  return payload;
}

DatResult<void> check_stored_size(const archive::QmaEntry& entry) {
  // An uncompressed entry is stored as is, so its two sizes must agree.
  if (!entry.is_compressed() && entry.size != entry.comp_size)
    return std::unexpected(
        DatError::corruption(fmt::format("size {} differs from stored size {}", entry.size, entry.comp_size)));
  return {};
}

DatResult<std::vector<std::uint8_t>> read_walk_entry(const DatDatabase* db, const archive::QmaReader* reader,
                                                     const WalkEntry& entry, archive::Decompressor* ctx) {
  // The record's type decides the source: a QMA record reads through `reader` and a DAT record
  // through `db`, and the other pointer is not used.
  if (const auto* qma = std::get_if<archive::QmaEntry>(&entry.record)) {
    QM_TRY_VOID(check_stored_size(*qma));
    return reader->read_entry_data(*qma, ctx);
  }
  return read_dat_entry(*db, std::get<DatFileEntry>(entry.record));
}

}  // namespace quillmere_dat
