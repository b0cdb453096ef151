#pragma once
// Pack files: objects appended one after another, found again by the offset and length the index
// records. A pack is written once, under a temporary name, and never changed after it is named.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "object_codec.hpp"
#include "quillmere_dat/error_chain.hpp"
#include "quillmere_dat/file.hpp"
#include "quillmere_dat/sha256.hpp"
#include "quillmere_tools/output_file.hpp"

namespace quillmere_store {

using quillmere_dat::ChainResult;

// "{id:016x}.pack"
std::string pack_name(std::int64_t id);
// The ID a pack's file name gives, when it is one.
std::optional<std::int64_t> pack_id_of(std::string_view file_name);

// An object row of the index, checked for what can be checked without its bytes.
struct ObjectRecord {
  std::int64_t id = 0;
  quillmere_dat::Sha256Digest sha256{};
  std::uint64_t raw_size = 0;
  std::int64_t pack = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  Encoding encoding = Encoding::Raw;
  std::optional<std::int64_t> base;  // a delta's base: an earlier object, of a smaller ID
};

// The pack an add writes: made at its first object, durable and named by finish().
class PackWriter {
 public:
  PackWriter(std::filesystem::path folder, std::int64_t id, quillmere_tools::OutputRules rules)
      : folder_(std::move(folder)), id_(id), rules_(rules) {}

  std::int64_t id() const { return id_; }
  // Bytes written so far.
  std::uint64_t size() const { return size_; }
  // Appends the object's bytes as encoded; its offset in the pack.
  ChainResult<std::uint64_t> append(std::span<const std::uint8_t> raw, const Encoded& encoded);
  // Flushed to the disk and named; nothing to do when no object was written.
  ChainResult<void> finish();

 private:
  std::filesystem::path folder_;
  std::int64_t id_;
  quillmere_tools::OutputRules rules_;
  std::optional<quillmere_tools::PendingFile> file_;
  std::uint64_t size_ = 0;
};

// Whether a read checks the object's bytes against its SHA-256. A rebuild skips it, since the
// whole file's digest is checked after, and reads again with it to name what is damaged.
enum class ObjectCheck { Digest, Skip };

// The packs of a store, opened as objects are read from them; shared by threads.
class PackReader {
 public:
  explicit PackReader(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // The object's bytes, checked: inside its pack, decoded to its raw size, of its digest. A delta
  // needs its base's bytes.
  ChainResult<std::vector<std::uint8_t>> read(const ObjectRecord& object, ObjectCodec& codec,
                                              std::span<const std::uint8_t> base = {},
                                              ObjectCheck check = ObjectCheck::Digest) const;

 private:
  struct Pack {
    std::optional<quillmere_dat::utils::File> file;
    std::uint64_t size = 0;
    std::optional<quillmere_dat::ErrorChain> error;
  };
  const Pack& pack(std::int64_t id) const;

  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  mutable std::map<std::int64_t, Pack> packs_;
};

}  // namespace quillmere_store
