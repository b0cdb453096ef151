#pragma once
// Writes QMA archives. QmaStreamWriter writes each payload as it is added and keeps only the
// index records; finish() appends the namespace metadata and the index and fills in the header.
// QmaWriter collects entries in memory and writes them sorted through a QmaStreamWriter.
#include <cstdint>
#include <functional>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere_dat/archive/namespace.hpp"
#include "quillmere_dat/archive/records.hpp"
#include "quillmere_dat/error.hpp"
#include "quillmere_dat/file.hpp"
#include "quillmere_dat/log.hpp"
#include "quillmere_dat/pipeline.hpp"

namespace quillmere_dat::archive {

namespace detail {
class Compressor;
}

// Target of the writers' log records.
inline constexpr std::string_view kArchiveLogTarget = "quillmere_dat::archive";

struct QmaWriteOptions {
  bool compress = true;
  // Receives the warning logged when a payload cannot be compressed (it is then stored plain).
  log::Sink log;
  // The most entries an archive may take; values above kQmaMaxEntries are treated as it.
  std::uint32_t entry_limit = kQmaMaxEntries;
};

// A payload made ready for the archive: compressed when that is shorter, by whichever thread
// prepared it. Preparing is the costly part of adding an entry, so a parallel pack prepares on
// many threads and adds in order on one.
struct PreparedPayload {
  std::vector<std::uint8_t> payload;  // the payload as given
  std::vector<std::uint8_t> frame;    // its zstd frame when compressed, else empty
  bool compressed = false;
  std::string compression_failure;    // why compression failed, when it did (stored plain then)
};

// One thread's compression context for preparing payloads; not thread-safe, one per thread.
class PayloadPreparer {
 public:
  explicit PayloadPreparer(bool compress);
  PayloadPreparer(PayloadPreparer&&) noexcept;
  PayloadPreparer& operator=(PayloadPreparer&&) = delete;
  ~PayloadPreparer();
  PreparedPayload prepare(std::vector<std::uint8_t> payload);

 private:
  std::unique_ptr<detail::Compressor> compressor_;  // only with compression on
};

namespace detail {
// The namespaces a writer's entries name, each validated once: an entry's key is then one number,
// and a run of entries under one label costs one comparison each.
// The keys of the entries added so far, each checked once: an open-addressed table of numbers,
// where a node-based set would allocate for every entry of an archive of a million.
class KeySet {
 public:
  bool contains(std::uint64_t key) const;
  // False when `key` was there already.
  bool insert(std::uint64_t key);

 private:
  void grow();
  std::vector<std::uint64_t> slots_;  // kEmpty where free; a power of two long
  std::size_t size_ = 0;
  bool has_empty_key_ = false;  // kEmpty itself, kept aside
};

class NamespaceKeys {
 public:
  DatResult<std::uint32_t> index_of(std::string_view label);
  const ResourceNamespace& at(std::uint32_t index) const { return namespaces_[index]; }
  static std::uint64_t key(std::uint32_t index, std::uint32_t file_id) { return (std::uint64_t{index} << 32) | file_id; }
  // Each index's place in the order of the namespaces' bytes, the order of an archive's index.
  std::vector<std::uint32_t> ranks() const;

 private:
  std::vector<ResourceNamespace> namespaces_;
  std::unordered_map<std::string, std::uint32_t> by_label_;
  std::string last_label_;
  std::uint32_t last_ = 0;
};
}  // namespace detail

class QmaStreamWriter {
 public:
  // Takes over a newly created, empty file open for writing and writes the placeholder header.
  static DatResult<QmaStreamWriter> create(utils::File file, QmaWriteOptions options);
  static DatResult<QmaStreamWriter> create(utils::File file, bool compress) {
    QmaWriteOptions options;
    options.compress = compress;
    return create(std::move(file), std::move(options));
  }

  QmaStreamWriter(QmaStreamWriter&&) noexcept;
  QmaStreamWriter& operator=(QmaStreamWriter&&) = delete;
  ~QmaStreamWriter();

  // Writes one entry. Fails with InvalidNamespace, DuplicateNamespacedId, Other for a payload of
  // 4 GiB or more or one entry too many (nothing recorded then), or Io.
  DatResult<void> add(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id,
                      std::span<const std::uint8_t> payload);
  // The same, with the pruned flag set.
  DatResult<void> add_pruned(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id,
                             std::span<const std::uint8_t> payload);
  // The same for a payload prepared beforehand (by a preparer whose compression setting matches
  // the writer's); the archive's bytes equal those add would write.
  DatResult<void> add_prepared(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id,
                               const PreparedPayload& prepared, bool pruned);
  // An uncompressed entry copied from `from` (its position to its end) by the kernel where it
  // can; `size` is the length the caller was told, checked first. A writer compressing refuses it.
  DatResult<void> add_copied(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id,
                             const utils::File& from, std::uint64_t size, bool pruned);
  // Whether the kernel still copies into this writer's file (add_copied falls back to reading).
  bool copies_by_kernel() const { return copy_by_kernel_; }
  // Appends the metadata block and the index, rewrites the header and closes the file. The
  // writer takes no more entries afterwards, whatever the outcome.
  DatResult<void> finish();

  std::size_t entry_count() const { return entries_.size(); }

 private:
  QmaStreamWriter(utils::File file, QmaWriteOptions options);
  DatResult<void> write_entry(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id,
                              std::span<const std::uint8_t> payload, std::uint8_t flags);
  // The checks of an add; records the key.
  DatResult<ResourceNamespace> admit(std::string_view label, std::uint32_t file_id, std::uint64_t size);
  DatResult<std::uint64_t> offset_now();
  // Files an entry whose `stored` bytes were just written at `offset`.
  void record(const ResourceNamespace& ns, std::uint32_t file_id, std::uint32_t type_id, std::uint64_t offset,
              std::uint64_t size, std::uint64_t stored, std::uint8_t flags);
  DatResult<void> append(const ResourceNamespace& ns, std::uint32_t file_id, std::uint32_t type_id,
                         std::uint64_t size, std::span<const std::uint8_t> stored, std::uint8_t flags);

  utils::File file_;
  QmaWriteOptions options_;
  std::unique_ptr<detail::Compressor> compressor_;  // only with compression on
  std::vector<QmaEntry> entries_;
  detail::NamespaceKeys namespaces_;
  detail::KeySet seen_;
  std::optional<std::uint64_t> position_;  // the file's offset, when known
  bool copy_by_kernel_ = true;  // until the kernel refuses to copy into this file
  bool finished_ = false;
};

class QmaWriter {
 public:
  QmaWriter() = default;
  // An empty writer with compression on.
  static QmaWriter create() { return QmaWriter(); }

  void set_compress(bool compress) { options_.compress = compress; }
  bool compress() const { return options_.compress; }
  void set_log_sink(log::Sink sink) { options_.log = std::move(sink); }
  void set_entry_limit(std::uint32_t limit) { options_.entry_limit = limit; }

  // Records one entry, taking over the payload. A failing add changes nothing: InvalidNamespace,
  // DuplicateNamespacedId, or Other for a payload of 4 GiB or more or one entry too many.
  DatResult<void> add(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id,
                      std::vector<std::uint8_t> payload);
  DatResult<void> add_pruned(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id,
                             std::vector<std::uint8_t> payload);
  // An entry whose payload, a file of `size` bytes, is opened by `open` only while `write` stores
  // it, so a large set of entries never sits in memory at once; the file is read from its start
  // to its end then (uncompressed, it is copied file to file). The checks of `add` run now, on
  // `size`; a failing `open` or read ends `write` with its error.
  using FileOpener = std::function<DatResult<utils::File>()>;
  DatResult<void> add_deferred(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id,
                               std::uint64_t size, FileOpener open);
  std::size_t entry_count() const { return entries_.size(); }

  // Creates or truncates `path` and writes the archive, entries sorted by namespace and file ID.
  // The entries are moved out: the writer is empty afterwards, whatever the outcome.
  DatResult<void> write(const std::filesystem::path& path);
  // The same on a newly created, empty file open for writing, which the writer takes over.
  // Payloads are loaded and compressed on `limits.jobs` threads; the bytes are the same for any
  // number.
  DatResult<void> write_to(utils::File file, const PipelineLimits& limits = {});

 private:
  struct Value {
    std::uint32_t type_id = 0;
    std::vector<std::uint8_t> payload;
    bool pruned = false;
    FileOpener load;  // set for a deferred entry
    std::uint64_t size = 0;  // a deferred entry's size when added
  };
  DatResult<void> insert(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id,
                         std::vector<std::uint8_t> payload, bool pruned, std::uint64_t size, FileOpener load);

  struct Item {
    std::uint32_t ns = 0;  // in namespaces_
    std::uint32_t file_id = 0;
    Value value;
  };

  // In the order added; sorted when written.
  std::vector<Item> entries_;
  detail::NamespaceKeys namespaces_;
  detail::KeySet keys_;
  QmaWriteOptions options_;
};

}  // namespace quillmere_dat::archive
