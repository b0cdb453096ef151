#pragma once
// Changes a DAT database in place the way a game's patcher does, for fixtures and the benchmark's
// version series. A replaced or removed entry's blocks join the end of the free list with their
// bytes as they were; new chains take blocks from the front of the list and grow the file only
// when it runs out; directory nodes are rewritten in their own blocks, and a full leaf splits,
// its upper half moving into a new child node. Patch after patch, chains scatter over the file,
// free blocks and the unused tails of reused ones keep stale bytes, and the layout drifts away
// from what a fresh write of the same entries gives.
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <span>
#include <unordered_map>
#include <vector>

#include "quillmere_dat/database.hpp"

namespace qm_test {

class DatPatcher {
 public:
  // Opens the database for changing; throws std::runtime_error when it cannot be read or its free
  // list or tree is not one this patcher can follow.
  explicit DatPatcher(const std::filesystem::path& path);
  ~DatPatcher();
  DatPatcher(const DatPatcher&) = delete;
  DatPatcher& operator=(const DatPatcher&) = delete;

  const quillmere_dat::DatHeader& header() const { return header_; }
  const std::map<std::uint32_t, quillmere_dat::DatFileEntry>& entries() const { return entries_; }
  // The blocks of the free list, front first.
  const std::deque<std::uint32_t>& free_blocks() const { return free_; }
  std::vector<std::uint8_t> stored(std::uint32_t id) const;
  // The stored bytes, decompressed when the entry says so.
  std::vector<std::uint8_t> payload(std::uint32_t id) const;

  // Replaces the entry `id`, or adds it; `compressed` stores the payload LRS-encoded.
  void put(std::uint32_t id, std::span<const std::uint8_t> payload, bool compressed, std::uint32_t timestamp);
  void remove(std::uint32_t id);
  // Writes the changed directory nodes and the header. Until then the file's tree still names
  // the old chains, some of whose blocks may already hold new bytes.
  void commit();
  // The levels below the root of its deepest node.
  std::uint32_t depth() const;

  struct Counts {
    std::uint64_t blocks_freed = 0, blocks_reused = 0, blocks_appended = 0;
  };
  const Counts& counts() const { return counts_; }

 private:
  struct Node {
    std::vector<std::uint32_t> blocks;          // its chain
    std::vector<std::size_t> children;          // indexes into nodes_
    std::vector<quillmere_dat::DatFileEntry> entries;  // by ID
    bool dirty = false;
    bool dropped = false;
    std::uint32_t depth = 0;  // below the root
  };

  std::uint32_t data_per_block() const { return header_.block_size - 4; }
  std::uint32_t read_u32(std::uint64_t at) const;
  void write_at(std::span<const std::uint8_t> bytes, std::uint64_t at);
  std::vector<std::uint32_t> chain_blocks(std::uint32_t first, std::uint32_t size) const;
  std::vector<std::uint32_t> allocate(std::size_t count);
  void release(const std::vector<std::uint32_t>& blocks);
  // Writes `data` into `blocks` as one chain: each block's link, then its bytes; the rest of the
  // last block keeps what it held.
  void write_chain(const std::vector<std::uint32_t>& blocks, std::span<const std::uint8_t> data);
  std::size_t new_node();
  void insert_entry(const quillmere_dat::DatFileEntry& entry);
  void place(std::size_t node, const quillmere_dat::DatFileEntry& entry);
  bool take_one(std::size_t node, quillmere_dat::DatFileEntry& out);
  void drop_subtree(std::size_t node);

  int fd_ = -1;
  quillmere_dat::DatHeader header_;
  std::uint64_t file_size_ = 0;
  std::map<std::uint32_t, quillmere_dat::DatFileEntry> entries_;
  std::unordered_map<std::uint32_t, std::size_t> node_of_;
  std::vector<Node> nodes_;
  std::size_t root_ = 0;
  bool has_root_ = false;
  std::deque<std::uint32_t> free_;
  Counts counts_;
};

}  // namespace qm_test
