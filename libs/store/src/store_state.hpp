#pragma once
// What the parts of the store share: the open index, the folder's names, the checked reading of
// version and object rows, and the rebuild of a version that checkout and verify run.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "index_db.hpp"
#include "packs.hpp"
#include "quillmere_store/store.hpp"

namespace quillmere_store {

struct Store::State {
  std::filesystem::path folder;
  IndexDb db;

  std::filesystem::path index_path() const { return folder / "store.sqlite"; }
  std::filesystem::path packs_path() const { return folder / "packs"; }
  std::filesystem::path lock_path() const { return folder / "lock"; }
};

// "The store's index {path} cannot be read" around a failure of the index.
ErrorChain index_error(const Store::State& state, ErrorChain cause);

// The columns version_of reads, in its order.
inline constexpr const char* kVersionColumns =
    "id, label, source_name, kind, dataset, namespaces, entries, file_size, sha256, added, removed, changed, "
    "new_entries, new_bytes, added_at";
// The version on the statement's current row, selected with kVersionColumns.
ChainResult<VersionRecord> version_of(Store::State& state, const Statement& row);
// Whether the index has versions.walk and entries.payload_size, which stores made before them
// gain with their next add.
ChainResult<bool> has_walk_columns(IndexDb& db);
// The version labelled `label`: "No version labelled {:?} in store {:?}" when there is none.
ChainResult<VersionRecord> find_version(Store::State& state, std::string_view label);

// Reads object rows by ID; may be shared by threads (each lookup takes its turn).
class ObjectLookup {
 public:
  static ChainResult<ObjectLookup> prepare(IndexDb& db);
  // The object `id`: "Object {id} is not in the store" when no row has it.
  ChainResult<ObjectRecord> get(std::int64_t id);

 private:
  explicit ObjectLookup(Statement stmt) : stmt_(std::move(stmt)) {}
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  Statement stmt_;
};
// The object row on the statement's current row: id, sha256, raw_size, pack, offset, length, encoding, base.
ChainResult<ObjectRecord> object_of(const Statement& row);
inline constexpr const char* kObjectColumns = "id, sha256, raw_size, pack, offset, length, encoding, base";

// A delta's base may be a delta: at most this many below an object, so a read decodes at most
// this many more.
inline constexpr unsigned kMaxDeltaDepth = 8;

// The object `id`'s bytes, checked, read over its chain of bases; `depth` (when given) is told
// how many bases it has.
ChainResult<std::vector<std::uint8_t>> read_object(ObjectLookup& objects, const PackReader& packs, ObjectCodec& codec,
                                                   std::int64_t id, unsigned* depth = nullptr);
// The rows read_object reads: the object, then each base below it down to a whole object.
ChainResult<std::vector<ObjectRecord>> object_chain(ObjectLookup& objects, std::int64_t id);
// The first object of `chain` read over the ones below it. Needs no index: threads may share
// `packs`, each with its own codec.
ChainResult<std::vector<std::uint8_t>> read_chain(const PackReader& packs, ObjectCodec& codec,
                                                  std::span<const ObjectRecord> chain, ObjectCheck check);

// The kind among `kinds` that opens files of kind_label() `label`; null when none does.
const quillmere_dat::ContainerKind* kind_labelled(std::span<const quillmere_dat::ContainerKind> kinds,
                                                  std::string_view label);

// Writes version `v` into `fd` (open for reading and writing, empty), from its skeleton chunks and
// its entries' objects, and checks the result's length and SHA-256; the kinds open the skeleton.
// The entries' objects are read on up to `jobs` threads.
ChainResult<void> rebuild(Store::State& state, const VersionRecord& v, int fd,
                          std::span<const quillmere_dat::ContainerKind> kinds, unsigned jobs);

}  // namespace quillmere_store
