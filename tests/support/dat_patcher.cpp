/*
 * Edits an existing DAT database in place through a read-write file descriptor. The constructor
 * reads every directory node (the blocks its chain occupies, its children, entries and depth) plus
 * the ID index and the free list, and fails on anything it cannot follow. put and remove write
 * payload chains and free-list links to the file at once, but change the tree only in memory and
 * mark the nodes they touch dirty. commit() then writes those nodes and the header fields and
 * sizes the file; until then the tree and header on disk stay as they were. Nodes are addressed by
 * index into nodes_, and dropped ones stay there, flagged, so the indexes held in node_of_ and
 * children remain valid.
 */
#include "dat_patcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "dat_builder.hpp"
#include "lrs_encoder.hpp"
#include "quillmere_dat/lrs.hpp"

namespace qm_test {

using quillmere_dat::DatDatabase;
using quillmere_dat::DatFileEntry;

namespace {

// The most entries a node holds; a split keeps 61 - 30 = 31 of them and moves the other 30 to a
// new child.
constexpr std::size_t kPerNode = 61;
// A full node splits only while it keeps more entries than children, as the walk follows at most
// one branch more than a node's entries.
constexpr std::size_t kKeptOnSplit = kPerNode - kPerNode / 2;
// An entry goes beside its ID neighbour unless that node lies this deep: new IDs that follow the
// highest would otherwise split the same last node again and again, each split a level deeper,
// until the tree is deeper than a reader accepts. From the root they spread over the branches.
constexpr std::uint32_t kNeighbourDepth = 4;

// Every failure throws runtime_error prefixed with the class name.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("DatPatcher: " + what); }

bool by_id(const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; }

void insert_sorted(std::vector<DatFileEntry>& entries, const DatFileEntry& e) {
  // upper_bound keeps the vector sorted by ID and places an equal ID after the existing ones.
  entries.insert(std::upper_bound(entries.begin(), entries.end(), e, by_id), e);
}

}  // namespace

DatPatcher::DatPatcher(const std::filesystem::path& path) {
  auto db = DatDatabase::open(path);
  if (!db) fail("cannot open " + path.string() + ": " + db.error().message());
  header_ = db->header();
  // file_size_ is the real file length, not the header field; appended blocks grow it.
  file_size_ = db->file_len();
  if (header_.block_size < 5) fail("block size too small for chains");
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) fail("cannot open " + path.string() + " for writing: " + std::strerror(errno));

  std::unordered_map<std::uint32_t, std::size_t> index_of;
  // Each distinct node offset gets the next index, in the order the database reports its nodes.
  for (const auto offset : db->node_offsets()) index_of.emplace(offset, index_of.size());
  nodes_.resize(index_of.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const auto offset = db->node_offsets()[i];
    auto bytes = db->read_file_data(offset, DatDatabase::kNodeSize);
    auto extents = db->chain_extents(offset, DatDatabase::kNodeSize);
    if (!bytes || !extents) fail("cannot read the node at " + std::to_string(offset));
    Node& node = nodes_[i];
    // Extents point past each block's 4-byte link, so 4 is taken off to get the block's start.
    for (const auto& x : *extents) node.blocks.push_back(static_cast<std::uint32_t>(x.offset - 4));
    std::array<std::uint32_t, DatDatabase::kNodeBranches> branches;
    std::memcpy(branches.data(), bytes->data(), sizeof branches);
    std::uint32_t count;
    std::memcpy(&count, bytes->data() + 248, 4);
    if (count > kPerNode) fail("node at " + std::to_string(offset) + " holds " + std::to_string(count) + " entries");
    // The walk's own rule: branches only when the first is set, at most one more than the entries.
    if (branches[0] != 0) {
      bool gap = false;
      // Only branches 0 through count are examined. A zero followed by a set branch is a gap and
      // fails, while zeros after the last set branch are allowed. index_of.at throws when a branch
      // names no known node.
      for (std::uint32_t j = 0; j <= std::min<std::uint32_t>(count, DatDatabase::kNodeBranches - 1); ++j) {
        if (branches[j] == 0) {
          gap = true;
          continue;
        }
        if (gap) fail("node at " + std::to_string(offset) + " has a gap among its branches");
        node.children.push_back(index_of.at(branches[j]));
      }
    }
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint8_t* at = bytes->data() + DatDatabase::kNodeEntriesOffset + k * DatFileEntry::kSize;
      std::uint32_t v[6];
      std::memcpy(v, at, sizeof v);
      const DatFileEntry e{v[0], v[1], v[2], v[3], v[4], v[5]};
      // An ID found in two nodes fails; node_of_ records which node holds each ID.
      if (!entries_.emplace(e.id, e).second) fail("entry " + std::to_string(e.id) + " is in the tree twice");
      node.entries.push_back(e);
      node_of_.emplace(e.id, i);
    }
    // Each node's entries are sorted by ID so put can find one with lower_bound.
    std::stable_sort(node.entries.begin(), node.entries.end(), by_id);
  }
  if (header_.root_offset != 0) {
    root_ = index_of.at(header_.root_offset);
    has_root_ = true;
    std::vector<std::size_t> level{root_};
    // Depths come from a breadth-first walk from the root, stopped after as many levels as there
    // are nodes, so a cycle cannot keep it going.
    for (std::uint32_t d = 0; !level.empty() && d <= nodes_.size(); ++d) {
      std::vector<std::size_t> next;
      for (const auto n : level) {
        nodes_[n].depth = d;
        next.insert(next.end(), nodes_[n].children.begin(), nodes_[n].children.end());
      }
      level = std::move(next);
    }
  }

  // Each free block's first word links to the next. The walk takes exactly free_count blocks and
  // checks that each one is nonzero and lies inside the file.
  std::uint32_t block = header_.free_head;
  for (std::uint32_t k = 0; k < header_.free_count; ++k) {
    if (block == 0 || block + std::uint64_t{header_.block_size} > file_size_)
      fail("the free list runs off the file after " + std::to_string(k) + " blocks");
    free_.push_back(block);
    block = read_u32(block);
  }
  // The last block walked must be the header's free_tail.
  if (!free_.empty() && free_.back() != header_.free_tail) fail("the free list does not end at the header's tail");
}

DatPatcher::~DatPatcher() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint32_t DatPatcher::read_u32(std::uint64_t at) const {
  std::uint32_t v;
  // A short read counts as failure.
  if (::pread(fd_, &v, 4, static_cast<off_t>(at)) != 4) fail("cannot read at " + std::to_string(at));
  return v;
}

void DatPatcher::write_at(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  while (!bytes.empty()) {
    // pwrite may write less than asked; the loop carries on from where it stopped and retries on
    // EINTR.
    const auto n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write at " + std::to_string(at) + ": " + std::strerror(errno));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
}

std::vector<std::uint32_t> DatPatcher::chain_blocks(std::uint32_t first, std::uint32_t size) const {
  std::vector<std::uint32_t> blocks;
  // The block count is ceil(size / (block_size - 4)); size 0 gives no blocks, whatever the offset.
  const std::size_t count = (std::size_t{size} + data_per_block() - 1) / data_per_block();
  std::uint32_t block = first;
  for (std::size_t i = 0; i < count; ++i) {
    if (block == 0 || block + std::uint64_t{header_.block_size} > file_size_ || blocks.size() > file_size_ / header_.block_size)
      fail("a chain from " + std::to_string(first) + " runs off the file");
    blocks.push_back(block);
    // The last block's link is never read, so its value does not matter here.
    if (i + 1 < count) block = read_u32(block);
  }
  return blocks;
}

std::vector<std::uint8_t> DatPatcher::stored(std::uint32_t id) const {
  const auto& e = entries_.at(id);
  std::vector<std::uint8_t> out(e.size);
  std::size_t filled = 0;
  for (const auto block : chain_blocks(e.offset, e.size)) {
    // The last block contributes only what remains of the size.
    const std::size_t n = std::min<std::size_t>(data_per_block(), out.size() - filled);
    if (::pread(fd_, out.data() + filled, n, static_cast<off_t>(block) + 4) != static_cast<ssize_t>(n))
      fail("cannot read the chain of " + std::to_string(id));
    filled += n;
  }
  return out;
}

std::vector<std::uint8_t> DatPatcher::payload(std::uint32_t id) const {
  auto bytes = stored(id);
  // Bit 0 of the directory flags decides whether the stored bytes are LRS-decoded.
  return entries_.at(id).is_compressed() ? quillmere_dat::utils::decompress_lrs(bytes) : bytes;
}

std::vector<std::uint32_t> DatPatcher::allocate(std::size_t count) {
  std::vector<std::uint32_t> blocks;
  blocks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Free blocks are reused from the head of the list, oldest first; counts_ tracks reused blocks
    // against appended ones.
    if (!free_.empty()) {
      blocks.push_back(free_.front());
      free_.pop_front();
      ++counts_.blocks_reused;
    } else {
      if (file_size_ + header_.block_size > std::numeric_limits<std::uint32_t>::max()) fail("the file outgrows 4 GiB");
      // An appended block lies at the current end; the file itself grows only when something is
      // written there, or at commit.
      blocks.push_back(static_cast<std::uint32_t>(file_size_));
      file_size_ += header_.block_size;
      ++counts_.blocks_appended;
    }
  }
  return blocks;
}

void DatPatcher::release(const std::vector<std::uint32_t>& blocks) {
  // E.g. with free list A, B, releasing X, Y sets Y's link to 0 and B's link to X, leaving the
  // list A, B, X, Y.
  if (blocks.empty()) return;
  // The chain's own links already lead from each block to the next; its end and the old tail
  // join it to the list.
  const std::uint32_t zero = 0, first = blocks.front();
  write_at({reinterpret_cast<const std::uint8_t*>(&zero), 4}, blocks.back());
  if (!free_.empty()) write_at({reinterpret_cast<const std::uint8_t*>(&first), 4}, free_.back());
  free_.insert(free_.end(), blocks.begin(), blocks.end());
  counts_.blocks_freed += blocks.size();
}

void DatPatcher::write_chain(const std::vector<std::uint32_t>& blocks, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> buffer;
  std::size_t from = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::size_t n = std::min<std::size_t>(data_per_block(), data.size() - from);
    // Each block is written as its link plus its data only, so the last block can end short of a
    // full block.
    buffer.assign(4 + n, 0);
    put_u32(buffer, 0, i + 1 < blocks.size() ? blocks[i + 1] : 0);
    std::memcpy(buffer.data() + 4, data.data() + from, n);
    write_at(buffer, blocks[i]);
    from += n;
  }
}

std::size_t DatPatcher::new_node() {
  Node node;
  // ceil(1716 / (block_size - 4)) blocks; the node's bytes reach them only at commit.
  node.blocks = allocate((DatDatabase::kNodeSize + data_per_block() - 1) / data_per_block());
  node.dirty = true;
  nodes_.push_back(std::move(node));
  return nodes_.size() - 1;
}

void DatPatcher::put(std::uint32_t id, std::span<const std::uint8_t> payload, bool compressed,
                     std::uint32_t timestamp) {
  // stored is what lands in the chain: the LRS encoding when compressed.
  const auto stored = compressed ? lrs_compress(payload) : std::vector<std::uint8_t>(payload.begin(), payload.end());
  if (stored.size() > std::numeric_limits<std::uint32_t>::max()) fail("payload too large");
  const auto it = entries_.find(id);
  DatFileEntry e;
  e.id = id;
  std::vector<std::uint32_t> old;
  if (it != entries_.end()) {
    // An existing entry keeps its other flag bits. Only bit 0, size, offset, timestamp and version
    // change, and the version rises by one on every put.
    e = it->second;
    old = chain_blocks(e.offset, e.size);
  }
  // The new chain is written before the old one is let go of, as a careful patcher does.
  const auto blocks = allocate((stored.size() + data_per_block() - 1) / data_per_block());
  write_chain(blocks, stored);
  release(old);
  e.bit_flags = (e.bit_flags & ~1u) | (compressed ? 1u : 0u);
  e.size = static_cast<std::uint32_t>(stored.size());
  // An empty payload gets no blocks and offset 0.
  e.offset = blocks.empty() ? 0 : blocks.front();
  e.timestamp = timestamp;
  ++e.version;
  if (it != entries_.end()) {
    it->second = e;
    Node& node = nodes_[node_of_.at(id)];
    *std::lower_bound(node.entries.begin(), node.entries.end(), e, by_id) = e;
    node.dirty = true;
  } else {
    // insert_entry looks up neighbours in entries_ before the new ID is added to it.
    insert_entry(e);
    entries_.emplace(id, e);
  }
}

void DatPatcher::insert_entry(const DatFileEntry& e) {
  // An empty database gets a fresh root node, whose first block becomes the root offset that
  // commit writes.
  if (!has_root_) {
    root_ = new_node();
    has_root_ = true;
    header_.root_offset = nodes_[root_].blocks.front();
  }
  // Beside its neighbour in ID order, where a patcher keeping the tree sorted would look first.
  std::size_t start = root_;
  // Start at the node holding the nearest lower ID, else the nearest higher one; e.g. inserting 7
  // among 5 and 9 starts at 5's node.
  if (auto next = entries_.lower_bound(e.id); next != entries_.begin())
    start = node_of_.at(std::prev(next)->first);
  else if (next != entries_.end())
    start = node_of_.at(next->first);
  if (nodes_[start].depth >= kNeighbourDepth) start = root_;
  place(start, e);
}

void DatPatcher::place(std::size_t n, const DatFileEntry& e) {
  for (;;) {
    if (nodes_[n].entries.size() < kPerNode) break;
    // A full node splits while it has at most 31 children, so afterwards it has at most 32
    // branches over its 31 entries.
    if (nodes_[n].children.size() <= kKeptOnSplit) {
      const std::size_t child = new_node();  // may move nodes_: index again below
      nodes_[child].depth = nodes_[n].depth + 1;
      auto& full = nodes_[n].entries;
      // The child takes the upper 30 entries (positions 31 to 60); the parent keeps the lower 31.
      nodes_[child].entries.assign(full.begin() + kKeptOnSplit, full.end());
      full.resize(kKeptOnSplit);
      for (const auto& moved : nodes_[child].entries) node_of_[moved.id] = child;
      nodes_[n].children.push_back(child);
      nodes_[n].dirty = true;
      // The new entry follows into the child when its ID is above the child's lowest; otherwise it
      // goes into the parent, which now has room.
      if (e.id > nodes_[child].entries.front().id) n = child;
      break;
    }
    const auto& children = nodes_[n].children;
    // A full node that cannot split passes the entry to a child chosen by hashing the ID, so the
    // subtrees below such a node are not ordered by ID.
    n = children[(e.id * 2654435761u >> 8) % children.size()];
  }
  insert_sorted(nodes_[n].entries, e);
  nodes_[n].dirty = true;
  node_of_[e.id] = n;
}

std::uint32_t DatPatcher::depth() const {
  std::uint32_t deepest = 0;
  for (const auto& node : nodes_)
    if (!node.dropped) deepest = std::max(deepest, node.depth);
  return deepest;
}

void DatPatcher::remove(std::uint32_t id) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) fail("no entry " + std::to_string(id) + " to remove");
  // The payload's blocks go to the free list at once.
  release(chain_blocks(it->second.offset, it->second.size));
  entries_.erase(it);
  const std::size_t n = node_of_.at(id);
  node_of_.erase(id);
  // A node may keep at most one branch more than its entries: one fewer entry may need one from
  // below, or an empty last subtree let go of.
  while (!nodes_[n].children.empty() && nodes_[n].children.size() > nodes_[n].entries.size()) {
    const std::size_t last = nodes_[n].children.back();
    DatFileEntry moved;
    // The entry borrowed from the last subtree makes up for the one erased below, so the node's
    // count stays the same.
    if (take_one(last, moved)) {
      insert_sorted(nodes_[n].entries, moved);
      node_of_[moved.id] = n;
      break;
    }
    // A last subtree with nothing to give is freed and its branch removed, and the check repeats.
    drop_subtree(last);
    nodes_[n].children.pop_back();
  }
  auto& entries = nodes_[n].entries;
  entries.erase(std::find_if(entries.begin(), entries.end(), [&](const DatFileEntry& e) { return e.id == id; }));
  nodes_[n].dirty = true;
}

bool DatPatcher::take_one(std::size_t n, DatFileEntry& out) {
  for (;;) {
    Node& node = nodes_[n];
    // A node gives up its last entry only if it still has at most one branch beyond its entries
    // afterwards.
    if (!node.entries.empty() && node.children.size() <= node.entries.size()) {
      out = node.entries.back();
      node.entries.pop_back();
      node.dirty = true;
      return true;
    }
    // false only once this node has neither entries nor children left.
    if (node.children.empty()) return false;
    const std::size_t last = node.children.back();
    if (take_one(last, out)) return true;
    drop_subtree(last);
    nodes_[n].children.pop_back();
    nodes_[n].dirty = true;
  }
}

void DatPatcher::drop_subtree(std::size_t n) {
  // Children are released before the parent; their blocks join the free list and the nodes stay in
  // nodes_, marked dropped.
  for (const auto child : nodes_[n].children) drop_subtree(child);
  release(nodes_[n].blocks);
  nodes_[n].dropped = true;
}

void DatPatcher::commit() {
  for (auto& node : nodes_) {
    if (node.dropped || !node.dirty) continue;
    std::array<std::uint32_t, DatDatabase::kNodeBranches> branches{};
    // Each branch is the child's first block offset; unused slots stay 0.
    for (std::size_t j = 0; j < node.children.size(); ++j) branches[j] = nodes_[node.children[j]].blocks.front();
    write_chain(node.blocks, DatBuilder::node_bytes(branches, node.entries));
    node.dirty = false;
  }
  header_.file_size = static_cast<std::uint32_t>(file_size_);
  header_.free_head = free_.empty() ? 0 : free_.front();
  header_.free_tail = free_.empty() ? 0 : free_.back();
  header_.free_count = static_cast<std::uint32_t>(free_.size());
  std::vector<std::uint8_t> fields;
  // The header fields from file_size through root_offset are contiguous and are written in one go,
  // 8 bytes past the header start, leaving magic and block_size untouched.
  for (std::uint32_t v : {header_.file_size, header_.dataset, header_.subset, header_.free_head, header_.free_tail,
                          header_.free_count, header_.root_offset})
    append_u32(fields, v);
  write_at(fields, quillmere_dat::kDatHeaderOffset + 8);
  // Blocks appended last may have been written only up to their data's end.
  if (::ftruncate(fd_, static_cast<off_t>(file_size_)) != 0) fail(std::string("cannot size the file: ") + std::strerror(errno));
}

}  // namespace qm_test
