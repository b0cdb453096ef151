#pragma once
// A version store: a folder keeping every version of DAT databases and archives added to it, each
// rebuilt bit for bit on demand. Each entry's stored bytes, and each 1 MiB stretch of the file with
// those bytes zeroed (its skeleton: header, directory or index, links, free blocks), is an object
// kept once by its SHA-256, zstd-compressed, in pack files; an SQLite index (store.sqlite) holds
// the versions, the objects and every version's entries. docs/store.md gives the layout and schema.
//
// Adding is one transaction: the pack is on the disk and named before the index rows that use it
// are committed, and a pack no row names (an add that died) is deleted by the next add. Writers
// take the store's lock in turn; readers need none.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_dat/error_chain.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_dat/sha256.hpp"
#include "quillmere_tools/output_file.hpp"

namespace quillmere_store {

using quillmere_dat::ChainResult;

// The format this library writes and reads; a store of a newer one is refused.
inline constexpr std::int64_t kFormatVersion = 1;
// The skeleton is cut at multiples of this offset.
inline constexpr std::uint32_t kChunkSize = std::uint32_t{1} << 20;

// A version as the index records it.
struct VersionRecord {
  std::int64_t id = 0;
  std::string label;
  std::string source_name;  // the file name it was added from
  std::string kind;         // "DAT", "QMA"
  std::string dataset;      // what its successive versions share (Container::dataset)
  std::vector<std::string> namespaces;
  std::uint64_t entries = 0;
  std::uint64_t file_size = 0;
  quillmere_dat::Sha256Digest sha256{};
  // Entries against the version before it of the same dataset (all added for the first).
  std::uint64_t added = 0, removed = 0, changed = 0;
  // Entries whose stored bytes the store did not hold before, and the pack bytes it wrote.
  std::uint64_t new_entries = 0, new_bytes = 0;
  std::string added_at;  // "YYYY-MM-DDTHH:MM:SSZ"
};

struct AddOptions {
  std::optional<std::string> label;  // default: the file's name, "@" and its modification date (UTC)
  unsigned jobs = 1;
  std::span<const quillmere_dat::ContainerKind> kinds = quillmere_dat::standard_container_kinds();
  quillmere_tools::OutputRules rules{};  // for the pack's temporary file
};

// One version in an entry's history: where it appeared, changed (payload or type) or was removed.
struct HistoryStep {
  std::string label;
  std::string change;  // "added", "changed", "removed"
  // What the entry is in that version; unset when it was removed.
  std::optional<std::uint32_t> type;
  std::optional<std::uint64_t> size;
  std::optional<quillmere_dat::Sha256Digest> payload_sha256;  // unset too when its payload is damaged
};

struct History {
  std::optional<std::string> ns;  // the entry's namespace, when it has one
  std::uint32_t id = 0;
  std::vector<HistoryStep> steps;  // oldest first
};

struct CheckoutOptions {
  std::span<const quillmere_dat::ContainerKind> kinds = quillmere_dat::standard_container_kinds();
  quillmere_tools::OutputRules rules{};
};

// What verify reports, as it finds it.
struct StoreVerifyObserver {
  std::function<void(std::uint64_t objects, std::uint64_t versions)> start;
  std::function<void(std::int64_t object, const std::string& message)> damaged_object;
  std::function<void(const std::string& label, const std::string& message)> damaged_version;
  std::function<void(std::uint64_t bytes)> advance;
};

struct StoreVerifyCounts {
  std::uint64_t objects = 0, damaged_objects = 0;
  std::uint64_t versions = 0, damaged_versions = 0;
};

class Store {
 public:
  // A new, empty store in `folder`, made when missing. An existing folder must be empty.
  static ChainResult<void> init(const std::filesystem::path& folder, const quillmere_tools::OutputRules& rules = {});
  // An existing store; one of a newer format is refused.
  static ChainResult<Store> open(const std::filesystem::path& folder);
  Store(Store&& other) noexcept;
  Store& operator=(Store&&) = delete;
  ~Store();

  const std::filesystem::path& folder() const;

  // Adds the DAT database or archive at `path` as a new version, waiting for any other add to
  // finish first.
  ChainResult<VersionRecord> add(const std::filesystem::path& path, const AddOptions& options);
  // The versions in the order they were added.
  ChainResult<std::vector<VersionRecord>> versions() const;
  // The versions in which the entry `id` (of namespace `ns`, needed when several hold that ID)
  // appeared, changed or was removed, against the version before of the same dataset.
  ChainResult<History> history(std::optional<std::string_view> ns, std::uint32_t id) const;
  // The version `label` written to `target` by the output rules, checked against its SHA-256:
  // whole or not at all.
  ChainResult<VersionRecord> checkout(std::string_view label, const std::filesystem::path& target,
                                      const CheckoutOptions& options) const;
  // The version `label` as a container of its kind, over an unnamed file in the folder `scratch`
  // that it is rebuilt into (its objects read on up to `jobs` threads) and checked against its
  // SHA-256; the file is gone once the container closes (quillmere_store/version_container.hpp
  // opens STORE@LABEL with it).
  ChainResult<std::unique_ptr<const quillmere_dat::Container>> open_version(
      std::string_view label, const std::filesystem::path& scratch,
      std::span<const quillmere_dat::ContainerKind> kinds = quillmere_dat::standard_container_kinds(),
      unsigned jobs = 1) const;
  // The version `label` for comparing payloads by digest: a container that walks the entries and
  // knows the payloads (Container::known_payload) the index recorded when the version was added,
  // and rebuilds the version as open_version does, once, only when asked for more. A version the
  // index recorded no whole walk of (damaged records, or added by an older dat-tool) is rebuilt at
  // once, as open_version does. The container keeps `store` open.
  static ChainResult<std::unique_ptr<const quillmere_dat::Container>> open_recorded(
      Store store, std::string_view label, const std::filesystem::path& scratch,
      std::span<const quillmere_dat::ContainerKind> kinds = quillmere_dat::standard_container_kinds());
  // Reads every object and rebuilds every version (into an unnamed file in the store's folder);
  // damage is reported to the observer, not as an error.
  ChainResult<StoreVerifyCounts> verify(unsigned jobs, const StoreVerifyObserver& observer,
                                        std::span<const quillmere_dat::ContainerKind> kinds =
                                            quillmere_dat::standard_container_kinds()) const;

  struct State;

 private:
  explicit Store(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillmere_store
