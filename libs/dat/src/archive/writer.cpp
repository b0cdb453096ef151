/*
 * Builds QMA archives in two ways. QmaStreamWriter writes a placeholder header, then writes each
 * payload as it arrives, compressed or as it is, and records one index entry per payload. Its
 * finish sorts those entries by namespace and file ID, appends the namespace spans and the index,
 * and rewrites the header. QmaWriter instead collects payloads or deferred file openers; write_to
 * sorts them into index order and passes them through run_ordered, which loads and compresses on
 * worker threads while one consumer appends them to a stream writer in order. KeySet and
 * NamespaceKeys reject repeated namespace and ID pairs and number namespaces by first appearance.
 */
#include "quillmere_dat/archive/writer.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <tbb/enumerable_thread_specific.h>

#include "quillmere_dat/pipeline.hpp"
#include "zstd_codec.hpp"

namespace quillmere_dat::archive {

namespace {

using utils::write_all;

// A fixed record that cannot be written is a record-codec failure around the I/O error.
DatError record_write_error(IoError err) { return DatError::bin_read(ReadError::io(std::move(err))); }

// Buffers fixed records; a failure while storing one is a record error, the final flush an I/O one.
class RecordBuffer {
 public:
  explicit RecordBuffer(int fd) : fd_(fd) { buf_.reserve(kCapacity); }

  template <class Record>
  DatResult<void> put(const Record& record) {
    // Flushes before a record that would overflow 64 KiB, so the buffer never outgrows its
    // reserved capacity and one write carries many records.
    if (buf_.size() + Record::kSize > kCapacity) {
      if (auto r = write_all(fd_, buf_); !r) return std::unexpected(record_write_error(r.error()));
      buf_.clear();
    }
    record.write(buf_);
    return {};
  }
  // Only as the first record: the empty buffer has room.
  void put_u32(std::uint32_t v) {
    // Written least significant byte first.
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  DatResult<void> flush() {
    if (auto r = write_all(fd_, buf_); !r) return std::unexpected(DatError::io(r.error()));
    buf_.clear();
    return {};
  }

 private:
  static constexpr std::size_t kCapacity = 64 * 1024;
  int fd_;
  std::vector<std::uint8_t> buf_;
};

DatResult<std::uint64_t> current_position(int fd) {
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return std::unexpected(DatError::io(IoError::from_errno(errno)));
  return static_cast<std::uint64_t>(pos);
}

DatResult<utils::File> create_truncated(const std::filesystem::path& path) {
  int fd;
  // Retried while a signal interrupts the call; the 0666 mode is further narrowed by the process
  // umask.
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(DatError::io(IoError::from_errno(errno)));
  return utils::File(fd);
}

bool key_less(const QmaEntry& a, const QmaEntry& b) {
  // Namespace bytes first, then file ID: the order that the reader's span lookup and per-span
  // binary search depend on.
  if (a.namespace_bytes != b.namespace_bytes) return a.namespace_bytes < b.namespace_bytes;
  return a.file_id < b.file_id;
}

DatError too_many_entries(std::uint32_t limit) {
  return DatError::other(fmt::format("QMA archives hold at most {} entries", limit));
}

DatError payload_too_large(std::string_view ns, std::uint32_t file_id, std::uint64_t size) {
  return DatError::other(fmt::format("Payload of {}:{:08X} is {} bytes; QMA entries must be smaller than 4 GiB",
                                     ns, file_id, size));
}

// The option can only lower the format's own cap, never raise it.
std::uint32_t effective_limit(const QmaWriteOptions& o) { return std::min(o.entry_limit, kQmaMaxEntries); }

}  // namespace

// ---- QmaStreamWriter ----

QmaStreamWriter::QmaStreamWriter(utils::File file, QmaWriteOptions options)
    : file_(std::move(file)), options_(std::move(options)) {
  // Without compression no compressor exists, and add_copied depends on that absence to allow
  // copying.
  if (options_.compress) compressor_ = std::make_unique<detail::Compressor>();
}

QmaStreamWriter::QmaStreamWriter(QmaStreamWriter&&) noexcept = default;
QmaStreamWriter::~QmaStreamWriter() = default;

DatResult<QmaStreamWriter> QmaStreamWriter::create(utils::File file, QmaWriteOptions options) {
  QmaStreamWriter writer(std::move(file), std::move(options));
  std::vector<std::uint8_t> header;
  QmaHeader{}.write(header);  // magic, version 2, everything else 0
  // The zero header only reserves the space; finish seeks back and overwrites it once the index
  // position and counts are known.
  if (auto r = write_all(writer.file_.fd(), header); !r) return std::unexpected(record_write_error(r.error()));
  return writer;
}

DatResult<void> QmaStreamWriter::add(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id,
                                     std::span<const std::uint8_t> payload) {
  return write_entry(ns, file_id, type_id, payload, 0);
}

DatResult<void> QmaStreamWriter::add_pruned(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id,
                                            std::span<const std::uint8_t> payload) {
  return write_entry(ns, file_id, type_id, payload, kFlagPruned);
}

DatResult<ResourceNamespace> QmaStreamWriter::admit(std::string_view label, std::uint32_t file_id,
                                                    std::uint64_t size) {
  // The checks run in this order, so a refused entry, whatever the reason, leaves seen_ unchanged,
  // because the duplicate insert comes last.
  if (finished_) return std::unexpected(DatError::other("QMA stream writer is already finished"));
  QM_TRY(const std::uint32_t ns, namespaces_.index_of(label));
  // The index fields are 32-bit: refuse what they cannot describe before recording anything.
  if (size > kQmaMaxPayloadSize) return std::unexpected(payload_too_large(label, file_id, size));
  if (entries_.size() >= effective_limit(options_)) return std::unexpected(too_many_entries(effective_limit(options_)));
  if (!seen_.insert(detail::NamespaceKeys::key(ns, file_id)))
    return std::unexpected(DatError::duplicate_namespaced_id(std::string(label), file_id));
  return namespaces_.at(ns);
}

// The file's offset is followed here rather than asked of the system for every entry; after a
// failed write it is asked again.
DatResult<std::uint64_t> QmaStreamWriter::offset_now() {
  // An empty position_ means the offset is unknown: at the start, and after a failed write whose
  // partial output moved the offset by an unknown amount.
  if (!position_) {
    QM_TRY(const std::uint64_t now, current_position(file_.fd()));
    position_ = now;
  }
  return *position_;
}

void QmaStreamWriter::record(const ResourceNamespace& ns, std::uint32_t file_id, std::uint32_t type_id,
                             std::uint64_t offset, std::uint64_t size, std::uint64_t stored, std::uint8_t flags) {
  *position_ += stored;
  QmaEntry entry;
  entry.namespace_bytes = ns.bytes();
  entry.file_id = file_id;
  entry.type_id = type_id;
  entry.offset = offset;
  // Both narrowing casts are exact. admit refused sizes above kQmaMaxPayloadSize, and the stored
  // length is the payload's, a frame the compressor reported as shorter, or a copied count checked
  // in add_copied.
  entry.size = static_cast<std::uint32_t>(size);
  entry.comp_size = static_cast<std::uint32_t>(stored);
  entry.flags = flags;
  entries_.push_back(entry);
}

DatResult<void> QmaStreamWriter::append(const ResourceNamespace& ns, std::uint32_t file_id, std::uint32_t type_id,
                                        std::uint64_t size, std::span<const std::uint8_t> stored, std::uint8_t flags) {
  QM_TRY(const std::uint64_t offset, offset_now());
  // The offset is taken before writing, so the entry points at the first stored byte.
  if (auto r = write_all(file_.fd(), stored); !r) {
    position_.reset();
    return std::unexpected(DatError::io(r.error()));
  }
  record(ns, file_id, type_id, offset, size, stored.size(), flags);
  return {};
}

DatResult<void> QmaStreamWriter::write_entry(std::string_view label, std::uint32_t file_id, std::uint32_t type_id,
                                             std::span<const std::uint8_t> payload, std::uint8_t flags) {
  // The payload's own size is checked, not a frame's, because the index records the decoded size.
  QM_TRY(auto ns, admit(label, file_id, payload.size()));
  std::vector<std::uint8_t> frame;
  std::span<const std::uint8_t> stored = payload;
  if (compressor_) {
    auto outcome = compressor_->compress(payload);
    // Only a shorter frame is stored compressed. A failure is logged and, like any other outcome,
    // leaves the payload stored as it is.
    if (auto* shorter = std::get_if<detail::Compressor::Shorter>(&outcome)) {
      frame = std::move(shorter->frame);
      stored = frame;
      flags |= kFlagCompressed;
    } else if (auto* failed = std::get_if<detail::Compressor::Failed>(&outcome)) {
      log::emit(options_.log, log::Level::Warn, kArchiveLogTarget,
                fmt::format("Compression failed for {}:0x{:08X}: {}", label, file_id, failed->reason));
    }
  }
  return append(ns, file_id, type_id, payload.size(), stored, flags);
}

DatResult<void> QmaStreamWriter::add_prepared(std::string_view label, std::uint32_t file_id, std::uint32_t type_id,
                                              const PreparedPayload& prepared, bool pruned) {
  QM_TRY(auto ns, admit(label, file_id, prepared.payload.size()));
  std::uint8_t flags = pruned ? kFlagPruned : 0;
  if (prepared.compressed) flags |= kFlagCompressed;
  if (!prepared.compression_failure.empty())
    log::emit(options_.log, log::Level::Warn, kArchiveLogTarget,
              fmt::format("Compression failed for {}:0x{:08X}: {}", label, file_id, prepared.compression_failure));
  // prepared.frame is used only when the preparer marked the payload compressed.
  return append(ns, file_id, type_id, prepared.payload.size(),
                prepared.compressed ? std::span<const std::uint8_t>(prepared.frame) : prepared.payload, flags);
}

DatResult<void> QmaStreamWriter::add_copied(std::string_view label, std::uint32_t file_id, std::uint32_t type_id,
                                            const utils::File& from, std::uint64_t size, bool pruned) {
  // Copied bytes reach the file exactly as read, so a compressing writer cannot accept them.
  if (compressor_) return std::unexpected(DatError::other("QMA stream writer compresses: payloads are not copied"));
  QM_TRY(auto ns, admit(label, file_id, size));
  QM_TRY(const std::uint64_t offset, offset_now());
  // The recorded size is the count this call returns, not the declared size; copy_by_kernel_ is
  // passed along and later read back by write_to through copies_by_kernel().
  auto copied = utils::copy_to_end(from, file_.fd(), size, kQmaMaxPayloadSize, copy_by_kernel_);
  if (!copied) {
    position_.reset();
    return std::unexpected(DatError::io(copied.error()));
  }
  // The file grew past what an index records since it was described: the archive cannot hold it.
  if (*copied > kQmaMaxPayloadSize) {
    *position_ += *copied;
    return std::unexpected(payload_too_large(label, file_id, *copied));
  }
  record(ns, file_id, type_id, offset, *copied, *copied, pruned ? kFlagPruned : 0);
  return {};
}

// ---- PayloadPreparer ----

PayloadPreparer::PayloadPreparer(bool compress) {
  if (compress) compressor_ = std::make_unique<detail::Compressor>();
}
PayloadPreparer::PayloadPreparer(PayloadPreparer&&) noexcept = default;
PayloadPreparer::~PayloadPreparer() = default;

PreparedPayload PayloadPreparer::prepare(std::vector<std::uint8_t> payload) {
  PreparedPayload out;
  out.payload = std::move(payload);
  // Payloads too large for the archive are refused by the writer; compressing them is wasted.
  if (!compressor_ || out.payload.size() > kQmaMaxPayloadSize) return out;
  auto outcome = compressor_->compress(out.payload);
  if (auto* shorter = std::get_if<detail::Compressor::Shorter>(&outcome)) {
    out.frame = std::move(shorter->frame);
    out.compressed = true;
  } else if (auto* failed = std::get_if<detail::Compressor::Failed>(&outcome)) {
    // A failure is kept as text for add_prepared to log, and the payload stays uncompressed.
    out.compression_failure = failed->reason;
  }
  return out;
}

DatResult<void> QmaStreamWriter::finish() {
  if (finished_) return std::unexpected(DatError::other("QMA stream writer is already finished"));
  // Marked finished before any I/O, so a finish that fails part way cannot be retried and every
  // later add is refused.
  finished_ = true;
  compressor_.reset();
  seen_ = {};
  // Sorting by key makes each namespace's records adjacent and ordered by ID, as the spans and the
  // reader's search require.
  std::stable_sort(entries_.begin(), entries_.end(), key_less);

  std::vector<QmaNamespaceIndexEntry> spans;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // Spans group runs of equal namespace bytes. Entries in namespaces A, A, B give spans (A,
    // start 0, 2 entries) and (B, start 2, 1 entry).
    if (spans.empty() || spans.back().namespace_bytes != entries_[i].namespace_bytes)
      spans.push_back({entries_[i].namespace_bytes, static_cast<std::uint32_t>(i), 0});
    ++spans.back().entry_count;
  }

  const int fd = file_.fd();
  // The metadata block starts right after the last payload, and the index right after it.
  QM_TRY(const std::uint64_t metadata_start, current_position(fd));
  // The index follows the 4-byte count and the span records, so its offset is known before either
  // is written.
  const std::uint64_t index_offset = metadata_start + 4 + QmaNamespaceIndexEntry::kSize * spans.size();
  RecordBuffer out(fd);
  // The count goes first into the still empty buffer, as put_u32 requires.
  out.put_u32(static_cast<std::uint32_t>(spans.size()));
  for (const auto& span : spans) QM_TRY_VOID(out.put(span));
  for (const auto& entry : entries_) QM_TRY_VOID(out.put(entry));
  QM_TRY_VOID(out.flush());

  QmaHeader header;
  header.entry_count = static_cast<std::uint32_t>(entries_.size());
  header.index_offset = index_offset;
  // metadata_size covers the count and the span records; with 2 spans it is 4 plus twice the span
  // record size.
  header.metadata_size = static_cast<std::uint32_t>(index_offset - metadata_start);
  // The header is written last, at the start of the file, once the index position is known.
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(DatError::io(IoError::from_errno(errno)));
  std::vector<std::uint8_t> raw;
  header.write(raw);
  if (auto r = write_all(fd, raw); !r) return std::unexpected(record_write_error(r.error()));

  entries_ = {};
  // The descriptor is taken out of file_ and closed here so that a close failure can be reported.
  if (::close(file_.release()) != 0) return std::unexpected(DatError::io(IoError::from_errno(errno)));
  return {};
}

// ---- NamespaceKeys ----

namespace detail {

namespace {
// All ones marks an empty slot, so that one key is tracked by has_empty_key_ instead of being
// stored.
constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
// A multiplicative hash: IDs often differ only in their low bits.
std::size_t slot_of(std::uint64_t key, std::size_t mask) {
  // Multiplying spreads differences in the key's low bits into the higher bits of the product,
  // which are the ones kept after the shift and mask.
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
}
}  // namespace

bool KeySet::contains(std::uint64_t key) const {
  if (key == kEmpty) return has_empty_key_;
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  // Linear probing stops at the key or at an empty slot; an empty slot always exists because the
  // table is kept at most half full.
  for (std::size_t i = slot_of(key, mask);; i = (i + 1) & mask) {
    if (slots_[i] == key) return true;
    if (slots_[i] == kEmpty) return false;
  }
}

bool KeySet::insert(std::uint64_t key) {
  if (key == kEmpty) return !std::exchange(has_empty_key_, true);
  // Grows before the table would pass half full. With 32 keys in 64 slots, the 33rd insert needs
  // 66 > 64, so the table doubles to 128 slots.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_of(key, mask);; i = (i + 1) & mask) {
    if (slots_[i] == key) return false;
    if (slots_[i] == kEmpty) {
      slots_[i] = key;
      ++size_;
      return true;
    }
  }
}

void KeySet::grow() {
  const std::vector<std::uint64_t> old =
      std::exchange(slots_, std::vector<std::uint64_t>(std::max<std::size_t>(slots_.size() * 2, 64), kEmpty));
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint64_t key : old) {
    if (key == kEmpty) continue;
    std::size_t i = slot_of(key, mask);
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = key;
  }
}

DatResult<std::uint32_t> NamespaceKeys::index_of(std::string_view label) {
  // Repeated adds in one namespace skip the map. The emptiness test keeps the first call from
  // matching a last_label_ that was never set.
  if (!namespaces_.empty() && label == last_label_) return last_;
  if (auto known = by_label_.find(std::string(label)); known != by_label_.end()) {
    last_label_ = label;
    last_ = known->second;
    return last_;
  }
  // A new label must form a valid namespace; indices count up in order of first appearance.
  QM_TRY(auto ns, ResourceNamespace::create(label));
  const auto index = static_cast<std::uint32_t>(namespaces_.size());
  namespaces_.push_back(ns);
  by_label_.emplace(label, index);
  last_label_ = label;
  last_ = index;
  return index;
}

std::vector<std::uint32_t> NamespaceKeys::ranks() const {
  std::vector<std::uint32_t> by_bytes(namespaces_.size());
  for (std::uint32_t i = 0; i < by_bytes.size(); ++i) by_bytes[i] = i;
  // Ordering uses ResourceNamespace comparison, the same one the reader uses when checking span
  // order.
  std::sort(by_bytes.begin(), by_bytes.end(), [&](auto a, auto b) { return namespaces_[a] < namespaces_[b]; });
  std::vector<std::uint32_t> rank(namespaces_.size());
  // rank[i] is namespace i's place in sorted order. Namespaces added as b, a, c get ranks 1, 0, 2.
  for (std::uint32_t r = 0; r < by_bytes.size(); ++r) rank[by_bytes[r]] = r;
  return rank;
}

}  // namespace detail

// ---- QmaWriter ----

DatResult<void> QmaWriter::insert(std::string_view label, std::uint32_t file_id, std::uint32_t type_id,
                                  std::vector<std::uint8_t> payload, bool pruned, std::uint64_t size,
                                  FileOpener load) {
  QM_TRY(const std::uint32_t ns, namespaces_.index_of(label));
  if (size > kQmaMaxPayloadSize) return std::unexpected(payload_too_large(label, file_id, size));
  const std::uint64_t key = detail::NamespaceKeys::key(ns, file_id);
  // Duplicates are checked before the limit, and the key is inserted only after both checks pass.
  if (keys_.contains(key)) return std::unexpected(DatError::duplicate_namespaced_id(std::string(label), file_id));
  if (entries_.size() >= effective_limit(options_)) return std::unexpected(too_many_entries(effective_limit(options_)));
  keys_.insert(key);
  // Either the payload or load is filled; size holds the declared length used for the limit and
  // for pipeline costs.
  entries_.push_back(Item{ns, file_id, Value{type_id, std::move(payload), pruned, std::move(load), size}});
  return {};
}

DatResult<void> QmaWriter::add(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id,
                               std::vector<std::uint8_t> payload) {
  const std::uint64_t size = payload.size();
  return insert(ns, file_id, type_id, std::move(payload), false, size, {});
}

DatResult<void> QmaWriter::add_pruned(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id,
                                      std::vector<std::uint8_t> payload) {
  const std::uint64_t size = payload.size();
  return insert(ns, file_id, type_id, std::move(payload), true, size, {});
}

DatResult<void> QmaWriter::add_deferred(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id,
                                        std::uint64_t size, FileOpener load) {
  return insert(ns, file_id, type_id, {}, false, size, std::move(load));
}

DatResult<void> QmaWriter::write(const std::filesystem::path& path) {
  auto file = create_truncated(path);
  if (!file) {
    // A failed open still clears what was collected, as write_to does on every path, so the writer
    // is empty after either call.
    entries_ = {};
    keys_ = {};
    namespaces_ = {};
    return std::unexpected(std::move(file).error());
  }
  return write_to(std::move(*file));
}

DatResult<void> QmaWriter::write_to(utils::File file, const PipelineLimits& limits) {
  // Taken out at once, so whatever happens below, the writer starts empty again.
  auto entries = std::exchange(entries_, {});
  const auto namespaces = std::exchange(namespaces_, {});
  keys_ = {};
  QM_TRY(auto stream, QmaStreamWriter::create(std::move(file), options_));
  // Sorted by (namespace bytes, file ID), the payloads land in index order. Loading and
  // compressing run on any thread; each payload is added in order and released once written.
  const std::vector<std::uint32_t> ranks = namespaces.ranks();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order;  // (rank and ID, position)
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    order.emplace_back(detail::NamespaceKeys::key(ranks[entries[i].ns], entries[i].file_id), static_cast<std::uint32_t>(i));
  // Repeated pairs were refused on insert, so keys are unique and the position only carries the
  // entry along.
  std::sort(order.begin(), order.end());
  struct Job {
    ResourceNamespace ns;
    std::uint32_t file_id;
    Value value;
    PreparedPayload prepared;
    std::optional<utils::File> copy_from;  // a deferred payload to copy as it is
    std::optional<DatError> error;
  };
  std::size_t next = 0;
  std::atomic<bool> kernel_copies = true;  // a hint: either way the archive's bytes are the same
  tbb::enumerable_thread_specific<PayloadPreparer> preparers([&] { return PayloadPreparer(options_.compress); });
  const auto produce = [&]() -> DatResult<std::optional<Job>> {
    // An empty optional ends the run.
    if (next == order.size()) return std::optional<Job>{};
    auto& entry = entries[order[next++].second];
    // The value is moved out, so each entry is produced only once.
    return std::optional<Job>(Job{namespaces.at(entry.ns), entry.file_id, std::move(entry.value), {}, {}, {}});
  };
  const auto cost = [](const Job& item) -> std::uint64_t {
    // A deferred payload's size was checked against the limit when it was added.
    return item.value.load ? item.value.size : item.value.payload.size();
  };
  const auto work = [&](Job& item) {
    auto payload = std::move(item.value.payload);
    if (item.value.load) {
      auto opened = item.value.load();
      if (!opened) {
        item.error = std::move(opened).error();
        return;
      }
      // Stored as it is, the kernel copies it when its turn comes, file to file, unless it
      // has refused to between these two places: then it is read here, on any thread.
      if (!options_.compress && kernel_copies.load(std::memory_order_relaxed)) {
        item.copy_from = std::move(*opened);
        return;
      }
      auto loaded = utils::read_to_end(*opened);
      if (!loaded) {
        item.error = DatError::io(loaded.error());
        return;
      }
      // A file read in full may have grown since its size was declared, so the limit is checked
      // again.
      if (loaded->size() > kQmaMaxPayloadSize) {
        item.error = payload_too_large(item.ns.as_str(), item.file_id, loaded->size());
        return;
      }
      payload = std::move(*loaded);
    }
    // Each thread uses its own preparer and therefore its own compressor.
    item.prepared = preparers.local().prepare(std::move(payload));
  };
  const auto consume = [&](Job& item) -> DatResult<void> {
    if (item.error) return std::unexpected(std::move(*item.error));
    if (item.copy_from) {
      auto copied = stream.add_copied(item.ns.as_str(), item.file_id, item.value.type_id, *item.copy_from,
                                      item.value.size, item.value.pruned);
      // Once the stream reports a refusal, later work calls read payloads into memory instead of
      // handing over files to copy.
      if (!stream.copies_by_kernel()) kernel_copies.store(false, std::memory_order_relaxed);
      return copied;
    }
    return stream.add_prepared(item.ns.as_str(), item.file_id, item.value.type_id, item.prepared,
                               item.value.pruned);
  };
  // Stored as they are, the payloads leave the workers nothing to do while the kernel copies
  // them: one thread until it refuses (another file system), then every job reads.
  if (!options_.compress) {
    auto serial = run_ordered<Job>(
        PipelineLimits{1, limits.byte_budget},
        [&]() -> DatResult<std::optional<Job>> {
          // Producing stops as soon as copying was refused, which ends the serial run with the
          // remaining entries not yet produced.
          if (!kernel_copies.load(std::memory_order_relaxed)) return std::optional<Job>{};
          return produce();
        },
        cost, work, consume);
    if (!serial) return serial;
  }
  // Everything was already copied in the serial run, so nothing is left for a parallel one.
  if (next == order.size()) return stream.finish();
  // The remaining entries, or all of them when compressing, run under the caller's limits.
  auto written = run_ordered<Job>(limits, produce, cost, work, consume);
  if (!written) return written;
  return stream.finish();
}

}  // namespace quillmere_dat::archive
