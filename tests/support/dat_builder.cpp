/*
 * Assembles a DAT file image in memory and writes it out. add and add_stored only queue entries.
 * build() then lays each queued payload out as a chain of blocks after the padded header area,
 * builds the directory tree from the entries sorted by ID, and writes the header fields last. In
 * every chain a block starts with the 4-byte offset of the next block (0 in the last), followed by
 * block_size - 4 data bytes. put_chain and put_node take blocks from the same image, so trees made
 * by hand can be set with root().
 */
#include "dat_builder.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "lrs_encoder.hpp"

namespace qm_test {

using quillmere_dat::DatFileEntry;

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  // A write past the end grows the image, so callers can put fields anywhere; values land in host
  // byte order.
  if (out.size() < at + 4) out.resize(at + 4);
  std::memcpy(out.data() + at, &v, 4);
}
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) { put_u32(out, out.size(), v); }

DatBuilder::DatBuilder(std::uint32_t block_size, std::uint32_t dataset, std::uint32_t magic) {
  header_.magic = magic;
  header_.block_size = block_size;
  header_.dataset = dataset;
  const std::uint32_t bs = std::max<std::uint32_t>(block_size, 1);
  // The header area takes at least 400 bytes rounded up to whole blocks: block size 1024 gives
  // 1024 bytes, 256 gives 512. The clamp to 1 keeps block size 0 from dividing by zero.
  image_.assign((400 + bs - 1) / bs * bs, 0);
}

DatBuilder& DatBuilder::add(std::uint32_t id, std::vector<std::uint8_t> payload, bool compressed) {
  // For a compressed entry the directory size becomes the encoded length, not the payload's.
  if (compressed) payload = lrs_compress(payload);
  const auto size = static_cast<std::uint32_t>(payload.size());
  pending_.push_back({id, compressed ? 1u : 0u, size, std::move(payload)});
  return *this;
}

DatBuilder& DatBuilder::add_stored(std::uint32_t id, std::vector<std::uint8_t> stored, std::uint32_t flags,
                                   std::uint32_t size) {
  pending_.push_back({id, flags, size, std::move(stored)});
  return *this;
}

DatBuilder& DatBuilder::scatter(std::uint32_t seed) {
  scatter_ = true;
  // A zero seed is taken as 1.
  rng_ = seed ? seed : 1;
  return *this;
}

DatBuilder& DatBuilder::spread_nodes(std::uint32_t seed) {
  spread_ = true;
  spread_rng_ = seed ? seed : 1;
  return *this;
}

DatBuilder& DatBuilder::tree_shape(std::uint32_t entries_per_node, std::uint32_t children_per_node) {
  // The limits are what a node can hold: 62 branch words end at byte 248, the count sits at 248,
  // and 61 entries of 24 bytes from 252 end at 1716, the node size.
  per_node_ = std::clamp<std::uint32_t>(entries_per_node, 1, 61);
  children_ = std::clamp<std::uint32_t>(children_per_node, 1, 62);
  return *this;
}

DatBuilder& DatBuilder::root(std::uint32_t offset) {
  header_.root_offset = offset;
  explicit_root_ = true;
  return *this;
}

std::uint32_t DatBuilder::alloc_block() {
  // Holes reserved among the payloads are handed out first, from the back of their shuffled list;
  // only after that does the image grow by a block.
  if (!node_holes_.empty()) {
    const auto at = node_holes_.back();
    node_holes_.pop_back();
    return at;
  }
  const auto at = image_.size();
  image_.resize(at + header_.block_size);
  return static_cast<std::uint32_t>(at);
}

std::uint32_t DatBuilder::put_chain(std::span<const std::uint8_t> data) {
  // A block needs its 4-byte link plus at least one data byte.
  if (header_.block_size < 5) throw std::logic_error("block size too small for chains");
  const std::size_t per = header_.block_size - 4;
  // Even empty data gets one block. E.g. 3000 bytes at block size 1024 (1020 data bytes) need 3
  // blocks.
  const std::size_t count = std::max<std::size_t>(1, (data.size() + per - 1) / per);
  std::vector<std::uint32_t> blocks(count);
  for (auto& b : blocks) b = alloc_block();
  // The blocks are taken in order, then permuted by a Fisher–Yates shuffle driven by a linear
  // congruential step, so the links jump around the file; the chain still starts at blocks[0].
  if (scatter_) {
    for (std::size_t i = count; i > 1; --i) {
      rng_ = rng_ * 1103515245u + 12345u;
      std::swap(blocks[i - 1], blocks[(rng_ >> 8) % i]);
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    put_u32(image_, blocks[i], i + 1 < count ? blocks[i + 1] : 0);
    // Once from passes the end of the data, n is 0 and the block holds only zeros after its link.
    const std::size_t from = i * per, n = std::min(per, data.size() - std::min(from, data.size()));
    if (n) std::memcpy(image_.data() + blocks[i] + 4, data.data() + from, n);
  }
  return blocks[0];
}

std::vector<std::uint8_t> DatBuilder::node_bytes(const std::array<std::uint32_t, 62>& branches,
                                                 const std::vector<DatFileEntry>& entries, std::int64_t count) {
  std::vector<std::uint8_t> node(quillmere_dat::DatDatabase::kNodeSize, 0);
  for (std::size_t j = 0; j < 62; ++j) put_u32(node, 4 * j, branches[j]);
  // A negative count writes the real number of entries; any other value is written as given, for
  // nodes whose count disagrees with their entries.
  put_u32(node, 248, count < 0 ? static_cast<std::uint32_t>(entries.size()) : static_cast<std::uint32_t>(count));
  std::size_t at = 252;
  for (const auto& e : entries) {
    // Entries past the 61st do not fit in the node and are left out.
    if (at + 24 > node.size()) break;
    for (std::uint32_t v : {e.bit_flags, e.id, e.offset, e.size, e.timestamp, e.version}) {
      put_u32(node, at, v);
      at += 4;
    }
  }
  return node;
}

std::uint32_t DatBuilder::put_node(const std::array<std::uint32_t, 62>& branches,
                                   const std::vector<DatFileEntry>& entries, std::int64_t count) {
  return put_chain(node_bytes(branches, entries, count));
}

std::uint32_t DatBuilder::build_tree(std::span<const DatFileEntry> entries) {
  std::array<std::uint32_t, 62> branches{};
  // This node keeps the lowest IDs of its span. The rest are split among the children in order, so
  // each child covers a contiguous ID range.
  const std::size_t own = std::min<std::size_t>(per_node_, entries.size());
  std::vector<DatFileEntry> mine(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(own));
  auto rest = entries.subspan(own);
  if (!rest.empty()) {
    // The walk follows at most entry count + 1 branches. Use as few children as the rest needs,
    // so nodes stay full as in a real database instead of thinning out towards the leaves.
    const std::size_t max_kids = std::min<std::size_t>(children_, own + 1);
    std::size_t subtree = per_node_;  // entries a child subtree of the current height can hold
    while (subtree * max_kids < rest.size()) subtree = per_node_ + max_kids * subtree;
    const std::size_t kids = std::min(max_kids, (rest.size() + subtree - 1) / subtree);
    for (std::size_t j = 0; j < kids; ++j) {
      // Ceiling division spreads the rest evenly, with earlier children taking the extra entries.
      const std::size_t n = (rest.size() + (kids - j) - 1) / (kids - j);
      branches[j] = build_tree(rest.first(n));
      rest = rest.subspan(n);
    }
  }
  // Children are written first, so their offsets are known when the parent node is laid out.
  return put_node(branches, mine);
}

std::vector<std::uint8_t> DatBuilder::build() {
  // With an explicit root nothing queued by add is written; the image holds only what put_chain
  // and put_node laid out.
  if (!explicit_root_) {
    entries_.clear();
    // Room for the nodes between the payloads: about one node's blocks after every
    // per_node_ payloads, handed out in shuffled order.
    const std::size_t node_blocks = (quillmere_dat::DatDatabase::kNodeSize + header_.block_size - 5) /
                                    std::max<std::uint32_t>(header_.block_size - 4, 1);
    std::vector<std::uint32_t> holes;
    std::size_t written = 0;
    for (const auto& p : pending_) {
      // A group of holes is reserved before the first payload and again after every per_node_
      // payloads.
      if (spread_ && header_.block_size >= 5 && written++ % per_node_ == 0)
        for (std::size_t k = 0; k < node_blocks + 1; ++k) holes.push_back(alloc_block());
      DatFileEntry e;
      e.bit_flags = p.flags;
      e.id = p.id;
      e.size = p.size;
      // An empty stored payload gets no chain and offset 0.
      e.offset = p.stored.empty() ? 0 : put_chain(p.stored);
      // Timestamps depend on the ID only, so builds are reproducible.
      e.timestamp = 0x5F000000u + p.id % 1000;
      e.version = 1;
      entries_.push_back(e);
    }
    std::vector<DatFileEntry> sorted = entries_;
    // The tree takes the entries in ID order, while entries_ keeps add order.
    std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.id < b.id; });
    for (std::size_t i = holes.size(); i > 1; --i) {
      spread_rng_ = spread_rng_ * 1103515245u + 12345u;
      std::swap(holes[i - 1], holes[(spread_rng_ >> 8) % i]);
    }
    node_holes_ = std::move(holes);
    // With blocks under 5 bytes no chain fits, so the database gets no root.
    header_.root_offset = header_.block_size >= 5 ? build_tree(sorted) : 0;
    node_holes_.clear();  // unused holes stay zero-filled blocks
    pending_.clear();
  }
  // A file_size set through header() is kept as given.
  if (header_.file_size == 0) header_.file_size = static_cast<std::uint32_t>(image_.size());
  const auto& h = header_;
  // Fifteen 32-bit fields in this order, then the 16-byte version string, then version_minor.
  std::size_t at = quillmere_dat::kDatHeaderOffset;
  for (std::uint32_t v : {h.magic, h.block_size, h.file_size, h.dataset, h.subset, h.free_head, h.free_tail,
                          h.free_count, h.root_offset, h.new_lru, h.old_lru, h.use_lru, h.master_map_id,
                          h.engine_version, h.game_version}) {
    put_u32(image_, at, v);
    at += 4;
  }
  std::memcpy(image_.data() + at, h.version_string.data(), 16);
  put_u32(image_, at + 16, h.version_minor);
  return image_;
}

void DatBuilder::write(const std::filesystem::path& path) {
  const auto bytes = build();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failure to open or write is checked only after the write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace qm_test
