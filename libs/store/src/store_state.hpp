#pragma once
// What the parts of the store share: the open index, the folder's names, the checked reading of
// version and object rows, and the rebuild of a version that checkout and verify run.
#include <cstdint>
#include <filesystem>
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
// The version labelled `label`: "No version labelled {:?} in store {:?}" when there is none.
ChainResult<VersionRecord> find_version(Store::State& state, std::string_view label);

// Reads object rows by ID; one per thread.
class ObjectLookup {
 public:
  static ChainResult<ObjectLookup> prepare(IndexDb& db);
  // The object `id`: "Object {id} is not in the store" when no row has it.
  ChainResult<ObjectRecord> get(std::int64_t id);

 private:
  explicit ObjectLookup(Statement stmt) : stmt_(std::move(stmt)) {}
  Statement stmt_;
};
// The object row on the statement's current row: id, sha256, raw_size, pack, offset, length, encoding.
ChainResult<ObjectRecord> object_of(const Statement& row);
inline constexpr const char* kObjectColumns = "id, sha256, raw_size, pack, offset, length, encoding";

// Writes version `v` into `fd` (open for reading and writing, empty), from its skeleton chunks and
// its entries' objects, and checks the result's length and SHA-256; the kinds open the skeleton.
ChainResult<void> rebuild(Store::State& state, const VersionRecord& v, int fd,
                          std::span<const quillmere_dat::ContainerKind> kinds);

}  // namespace quillmere_store
