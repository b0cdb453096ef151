#pragma once
// An open DAT database: its header and the whole directory, loaded once when it is opened.
// Nothing changes after opening and every read is positional, so the const methods may be called
// from several threads at once.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "quillmere_dat/byte_cursor.hpp"
#include "quillmere_dat/error.hpp"
#include "quillmere_dat/extent.hpp"
#include "quillmere_dat/file.hpp"

namespace quillmere_dat {

inline constexpr std::uint64_t kDatHeaderOffset = 320;
inline constexpr std::uint32_t kDatHeaderSize = 80;
inline constexpr std::uint32_t kRetailMagic = 0x5442;

struct DatHeader {
  std::uint32_t magic = 0;
  std::uint32_t block_size = 0;
  std::uint32_t file_size = 0;
  std::uint32_t dataset = 0;
  std::uint32_t subset = 0;
  std::uint32_t free_head = 0;
  std::uint32_t free_tail = 0;
  std::uint32_t free_count = 0;
  std::uint32_t root_offset = 0;
  std::uint32_t new_lru = 0;
  std::uint32_t old_lru = 0;
  std::uint32_t use_lru = 0;
  std::uint32_t master_map_id = 0;
  std::uint32_t engine_version = 0;
  std::uint32_t game_version = 0;
  std::array<std::uint8_t, 16> version_string{};
  std::uint32_t version_minor = 0;

  static ReadResult<DatHeader> read(ByteCursor& cursor);
};

enum class DatDatasetKind : std::uint8_t;
enum class DatFileType : std::uint32_t;

struct DatFileEntry {
  std::uint32_t bit_flags = 0;
  std::uint32_t id = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;

  static constexpr std::uint32_t kSize = 24;
  static ReadResult<DatFileEntry> read(ByteCursor& cursor);
  bool is_compressed() const { return (bit_flags & 1u) != 0; }
  DatFileType file_type_in_dat(DatDatasetKind kind) const;
};

// The directory's entries by ID: the entries in the order they were filed, and an open-addressed
// index over their IDs. A directory of a million entries is mostly filing, and a node-based map
// would spend an allocation on each and another to free it.
class DatDirectory {
 public:
  using const_iterator = std::vector<DatFileEntry>::const_iterator;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  // Null when no entry has that ID.
  const DatFileEntry* find(std::uint32_t id) const;
  bool contains(std::uint32_t id) const { return find(id) != nullptr; }
  // As a map's: std::out_of_range when no entry has that ID.
  const DatFileEntry& at(std::uint32_t id) const;
  DatDirectory();
  // Files the entries in order; one of an ID filed before is replaced in its place.
  void put(std::span<const DatFileEntry> batch);
  void put(const DatFileEntry& entry) { put(std::span(&entry, 1)); }
  // The longest run of taken slots a lookup of a filed ID passes. IDs that pile up under the
  // index's hash make it change the hash, so this stays at 64 or under for any IDs a file holds.
  std::size_t longest_probe() const { return longest_probe_; }

 private:
  struct Slot {
    std::uint32_t id = 0;
    std::uint32_t at = 0;  // index into entries_ plus one; 0 where free
  };
  std::size_t home(std::uint32_t id) const;
  std::size_t slot_of(std::uint32_t id, std::size_t* probes = nullptr) const;
  // A new index of `size` slots (at least 64) under `multiplier`, every entry filed again.
  void refile(std::size_t size, std::uint64_t multiplier);
  std::vector<DatFileEntry> entries_;
  std::vector<Slot> slots_;  // a power of two long, at most half full
  unsigned shift_ = 64;      // 64 less the bits of a slot's index
  std::uint64_t multiplier_;
  std::size_t longest_probe_ = 0;
  unsigned rehashes_ = 0;  // multipliers changed for runs too long
};

// Opening walks the directory, reading its nodes on a thread of its own beside the walk (joined
// before open returns); afterwards every method is const and reads with positional reads, so one
// database may be shared by threads.
class DatDatabase {
 public:
  static constexpr std::uint32_t kNodeSize = 1716;
  static constexpr std::uint32_t kNodeBranches = 62;
  static constexpr std::uint32_t kNodeEntriesOffset = 252;
  static constexpr std::uint32_t kNodeEntries = (kNodeSize - kNodeEntriesOffset) / DatFileEntry::kSize;
  // The walk reads a node's entries into kNodeEntries places: a count past that runs off the node.
  static_assert(kNodeEntriesOffset + kNodeEntries * DatFileEntry::kSize == kNodeSize);
  // Deeper than any real tree (a 1 GiB file holds fewer nodes than 62^5); a corrupt tree that
  // goes further is refused instead of walked.
  static constexpr std::uint32_t kMaxTreeDepth = 64;

  static DatResult<DatDatabase> open(const std::filesystem::path& path);
  // The same over a file already open for reading.
  static DatResult<DatDatabase> from_file(utils::File file);

  const DatHeader& header() const { return header_; }
  const DatDirectory& entries() const { return entries_; }
  const utils::File& file() const { return file_; }
  // The file's length when it was opened.
  std::uint64_t file_len() const { return file_len_; }

  // The payload of `id`, decompressed when its entry says so.
  DatResult<std::vector<std::uint8_t>> get_file(std::uint32_t id) const;
  // The length get_file yields for intact data, without reading the payload: the stored size,
  // or for a compressed entry the size its first four stored bytes declare.
  DatResult<std::uint64_t> payload_size(const DatFileEntry& entry) const;
  // The payload's first min(n, length) bytes; a compressed entry decodes only the stored bytes
  // those need.
  DatResult<std::vector<std::uint8_t>> payload_head(const DatFileEntry& entry, std::size_t n) const;
  // Exactly `size` bytes of the block chain starting at `offset`.
  DatResult<std::vector<std::uint8_t>> read_file_data(std::uint32_t offset, std::uint32_t size) const;
  // Where read_file_data finds those bytes: each block's (offset + 4, n) in chain order, with its
  // errors. A chain that reaches a block twice is refused ("block chain from {} reaches block {}
  // twice"). `links`, when given, gets the 4-byte link of each block the walk reads. `bytes`,
  // when not empty (it is then `size` long), gets the chain's data, read in the same walk.
  DatResult<std::vector<Extent>> chain_extents(std::uint32_t offset, std::uint32_t size,
                                               std::vector<Extent>* links = nullptr,
                                               std::span<std::uint8_t> bytes = {}) const;
  // The first blocks of the directory nodes, in the order the walk read them.
  const std::vector<std::uint32_t>& node_offsets() const { return nodes_; }
  // The file IDs in ascending order.
  std::vector<std::uint32_t> sorted_ids() const;

 private:
  DatDatabase(utils::File file, DatHeader header, std::uint64_t file_len)
      : file_(std::move(file)), header_(header), file_len_(file_len) {}
  // Recently read bytes of the file: the directory walk meets its nodes' blocks close together,
  // so one larger read serves many block reads.
  struct ReadWindow {
    std::vector<std::uint8_t> bytes;
    std::uint64_t start = 0;
  };
  DatResult<void> read_directory();
  DatResult<std::vector<std::uint8_t>> read_chain(std::uint32_t offset, std::uint32_t size, ReadWindow* window) const;
  // The chain walk every read follows: `piece(at, n)` for each block's data in chain order, after
  // its link was read. Refuses what no chain of distinct bytes can be.
  template <class Piece>
  DatResult<void> walk_chain(std::uint32_t offset, std::uint32_t size, ReadWindow* window, Piece&& piece) const;
  DatResult<void> read_at(std::span<std::uint8_t> dst, std::uint64_t offset, ReadWindow* window) const;

  utils::File file_;
  DatHeader header_;
  std::uint64_t file_len_ = 0;
  DatDirectory entries_;
  std::vector<std::uint32_t> nodes_;
};

}  // namespace quillmere_dat
