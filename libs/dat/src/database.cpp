#include "quillmere_dat/database.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <thread>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "quillmere_dat/lrs.hpp"

namespace quillmere_dat {

ReadResult<DatHeader> DatHeader::read(ByteCursor& c) {
  RecordScope r(c, "DatHeader");
  DatHeader h;
  QM_TRY(h.magic, r.field("magic", c.read_u32()));
  QM_TRY(h.block_size, r.field("block_size", c.read_u32()));
  QM_TRY(h.file_size, r.field("file_size", c.read_u32()));
  QM_TRY(h.dataset, r.field("dataset", c.read_u32()));
  QM_TRY(h.subset, r.field("subset", c.read_u32()));
  QM_TRY(h.free_head, r.field("free_head", c.read_u32()));
  QM_TRY(h.free_tail, r.field("free_tail", c.read_u32()));
  QM_TRY(h.free_count, r.field("free_count", c.read_u32()));
  QM_TRY(h.root_offset, r.field("root_offset", c.read_u32()));
  QM_TRY(h.new_lru, r.field("new_lru", c.read_u32()));
  QM_TRY(h.old_lru, r.field("old_lru", c.read_u32()));
  QM_TRY(h.use_lru, r.field("use_lru", c.read_u32()));
  QM_TRY(h.master_map_id, r.field("master_map_id", c.read_u32()));
  QM_TRY(h.engine_version, r.field("engine_version", c.read_u32()));
  QM_TRY(h.game_version, r.field("game_version", c.read_u32()));
  // A byte list, not a fixed-width integer: its shortfall has its own message.
  ReadResult<std::span<const std::uint8_t>> version =
      c.remaining() < 16 ? ReadResult<std::span<const std::uint8_t>>(std::unexpected(ReadError::not_enough_bytes()))
                         : c.read_bytes(16);
  QM_TRY(auto vs, r.field("version_string", std::move(version)));
  std::copy(vs.begin(), vs.end(), h.version_string.begin());
  QM_TRY(h.version_minor, r.field("version_minor", c.read_u32()));
  return h;
}

ReadResult<DatFileEntry> DatFileEntry::read(ByteCursor& c) {
  DatFileEntry e;
  // A directory holds millions of entries, and with the whole record there no field can fail:
  // the frames that name a missing field are for the record cut short.
  if (c.remaining() >= kSize) [[likely]] {
    for (std::uint32_t* field : {&e.bit_flags, &e.id, &e.offset, &e.size, &e.timestamp, &e.version})
      *field = *c.read_u32();
    return e;
  }
  RecordScope r(c, "DatFileEntry");
  QM_TRY(e.bit_flags, r.field("bit_flags", c.read_u32()));
  QM_TRY(e.id, r.field("id", c.read_u32()));
  QM_TRY(e.offset, r.field("offset", c.read_u32()));
  QM_TRY(e.size, r.field("size", c.read_u32()));
  QM_TRY(e.timestamp, r.field("timestamp", c.read_u32()));
  QM_TRY(e.version, r.field("version", c.read_u32()));
  return e;
}

DatResult<DatDatabase> DatDatabase::open(const std::filesystem::path& path) {
  auto file = utils::File::open_read(path);
  if (!file) return std::unexpected(DatError::path_error(path, file.error()));
  return from_file(std::move(*file));
}

DatResult<DatDatabase> DatDatabase::from_file(utils::File file) {
  auto len = utils::len_compat(file);
  if (!len) return std::unexpected(DatError::io(len.error()));

  // Read what the file holds of the header; the record reader names the first missing field.
  std::vector<std::uint8_t> raw;
  if (*len > kDatHeaderOffset) {
    raw.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kDatHeaderSize, *len - kDatHeaderOffset)));
    if (auto r = utils::read_exact_at_compat(file, raw, kDatHeaderOffset); !r)
      return std::unexpected(DatError::io(r.error()));
  }
  ByteCursor cursor(raw);
  auto header = DatHeader::read(cursor);
  if (!header) return std::unexpected(DatError::bin_read(std::move(header).error()));

  DatDatabase db(std::move(file), *header, *len);
  if (auto r = db.read_directory(); !r) return std::unexpected(std::move(r).error());
  return db;
}

DatResult<std::vector<std::uint8_t>> DatDatabase::read_file_data(std::uint32_t offset, std::uint32_t size) const {
  return read_chain(offset, size, nullptr);
}

DatResult<void> DatDatabase::read_at(std::span<std::uint8_t> dst, std::uint64_t offset, ReadWindow* window) const {
  constexpr std::size_t kWindowSize = 16 * 1024;
  if (window && dst.size() <= kWindowSize / 2) {
    auto& w = *window;
    if (offset < w.start || offset + dst.size() > w.start + w.bytes.size()) {
      // A read that continues where the window ends is read ahead a whole window, as nodes
      // written side by side come one after another; any other read takes its own block only,
      // so nodes spread over the file in blocks out of order cost no bytes they do not use.
      const std::uint64_t end = w.start + w.bytes.size();
      const bool sequential = !w.bytes.empty() && offset >= end && offset < end + header_.block_size;
      const std::uint64_t want = sequential ? kWindowSize : std::max<std::uint64_t>(header_.block_size, dst.size());
      w.start = offset;
      w.bytes.resize(offset < file_len_ ? static_cast<std::size_t>(std::min<std::uint64_t>(want, file_len_ - offset)) : 0);
      if (auto r = utils::read_exact_at_compat(file_, w.bytes, offset); !r) {
        w.bytes.clear();
        return std::unexpected(DatError::io(r.error()));
      }
      if (w.bytes.size() < dst.size()) return std::unexpected(DatError::io(IoError::unexpected_eof()));
    }
    std::memcpy(dst.data(), w.bytes.data() + (offset - w.start), dst.size());
    return {};
  }
  if (auto r = utils::read_exact_at_compat(file_, dst, offset); !r) return std::unexpected(DatError::io(r.error()));
  return {};
}

template <class Piece>
DatResult<void> DatDatabase::walk_chain(std::uint32_t offset, std::uint32_t size, ReadWindow* window,
                                        Piece&& piece) const {
  if (size == 0) return {};
  // No chain of distinct bytes is longer than the file; refuse before reserving the memory.
  if (size > file_len_) return std::unexpected(DatError::io(IoError::unexpected_eof()));
  if (header_.block_size < 5)
    return std::unexpected(DatError::corruption(
        fmt::format("block size {} leaves no room for data in a block", header_.block_size)));

  const std::uint32_t per_block = header_.block_size - 4;
  std::uint32_t filled = 0;
  std::uint64_t block = offset;  // 64-bit, so a data start past 2^32 stays exact
  for (;;) {
    std::uint8_t link_bytes[4];
    QM_TRY_VOID(read_at(link_bytes, block, window));
    std::uint32_t next;
    std::memcpy(&next, link_bytes, 4);
    const std::uint32_t wanted = size - filled;
    const std::uint32_t n = next == 0 ? wanted : std::min(per_block, wanted);
    QM_TRY_VOID(piece(block, n));
    filled += n;
    if (filled == size) return {};
    block = next;
  }
}

DatResult<std::vector<std::uint8_t>> DatDatabase::read_chain(std::uint32_t offset, std::uint32_t size,
                                                             ReadWindow* window) const {
  std::vector<std::uint8_t> out;
  std::size_t filled = 0;
  // Allocated at the first block, once the walk has refused what cannot be a chain.
  auto walked = walk_chain(offset, size, window, [&](std::uint64_t block, std::uint32_t n) -> DatResult<void> {
    out.resize(size);
    QM_TRY_VOID(read_at(std::span(out).subspan(filled, n), block + 4, window));
    filled += n;
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked).error());
  return out;
}

DatResult<std::vector<Extent>> DatDatabase::chain_extents(std::uint32_t offset, std::uint32_t size,
                                                          std::vector<Extent>* links,
                                                          std::span<std::uint8_t> bytes) const {
  if (!bytes.empty() && bytes.size() != size)
    return std::unexpected(DatError::corruption(fmt::format("a chain of {} bytes read into {}", size, bytes.size())));
  std::size_t filled = 0;
  std::vector<Extent> pieces;
  // Blocks side by side: more than that are blocks reached twice or overlapping.
  const std::uint64_t room = file_len_ / std::max<std::uint32_t>(header_.block_size, 1) + 1;
  // Through a window: the links of blocks side by side come from one read, not one each.
  ReadWindow window;
  auto walked = walk_chain(offset, size, &window, [&](std::uint64_t block, std::uint32_t n) -> DatResult<void> {
    // The data must be there, as a read of it would find.
    if (block + 4 + n > file_len_) return std::unexpected(DatError::io(IoError::unexpected_eof()));
    if (pieces.size() == room)
      return std::unexpected(
          DatError::corruption(fmt::format("block chain from {} has more blocks than the file holds", offset)));
    if (links) links->push_back({block, 4});
    pieces.push_back({block + 4, n});
    if (!bytes.empty()) {
      QM_TRY_VOID(read_at(bytes.subspan(filled, n), block + 4, &window));
      filled += n;
    }
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked).error());
  // A block reached twice would have its bytes rebuilt twice from different places.
  std::vector<std::uint64_t> blocks;
  blocks.reserve(pieces.size());
  for (const auto& p : pieces) blocks.push_back(p.offset - 4);
  std::sort(blocks.begin(), blocks.end());
  if (auto twice = std::adjacent_find(blocks.begin(), blocks.end()); twice != blocks.end())
    return std::unexpected(
        DatError::corruption(fmt::format("block chain from {} reaches block {} twice", offset, *twice)));
  return pieces;
}

namespace {

// One directory node as the reading thread found it, in the walk's order.
struct FetchedNode {
  std::uint32_t offset = 0;
  bool too_deep = false;  // not read: the walk refuses it first
  DatResult<std::vector<std::uint8_t>> bytes{std::vector<std::uint8_t>{}};
};

// Nodes handed from the reading thread to the walk, in batches so that neither side wakes the
// other per node. The walk takes them in the order they were read.
class NodeQueue {
 public:
  static constexpr std::size_t kBatch = 32;
  static constexpr std::size_t kAhead = 512;  // nodes read and not yet walked, at most

  // False once the walk has stopped, so the reader stops too.
  bool publish(std::vector<FetchedNode>& batch) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopped_ || !bounded_ || queue_.size() < kAhead; });
    if (stopped_) return false;
    std::size_t moved = 0;
    try {
      for (auto& n : batch) {
        queue_.push_back(std::move(n));
        ++moved;
      }
    } catch (...) {
      // Out of memory part-way: what was queued leaves the batch, so that no node is handed
      // over twice when the rest is.
      batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(moved));
      ready_.notify_one();
      throw;
    }
    batch.clear();
    ready_.notify_one();
    return true;
  }
  // The reader is done; `failure` is what it threw after the nodes it published, if anything.
  void finish(std::exception_ptr failure) noexcept {
    std::lock_guard lock(mutex_);
    finished_ = true;
    failure_ = std::move(failure);
    ready_.notify_one();
  }
  // Every node still queued, once there is one or the reader has finished; at the end, empty,
  // or what the reader threw.
  std::vector<FetchedNode> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return finished_ || !queue_.empty(); });
    if (queue_.empty() && failure_) std::rethrow_exception(failure_);
    std::vector<FetchedNode> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    room_.notify_one();
    return out;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    room_.notify_one();
  }
  // For a reader that runs before the walk, on its thread: it must not wait for room.
  void unbounded() {
    std::lock_guard lock(mutex_);
    bounded_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<FetchedNode> queue_;
  std::exception_ptr failure_;
  bool finished_ = false, stopped_ = false, bounded_ = true;
};

}  // namespace

// The directory walk in two halves on two threads: one reads the nodes' block chains in walk
// order, following each node's branches, while this one checks each node and files its entries.
// On a database whose blocks lie scattered the reads are most of the time, and they overlap the
// filing. Both halves follow the same rules over the same bytes, so the order, the directory and
// the first error are those of the walk done on one thread.
DatResult<void> DatDatabase::read_directory() {
  if (header_.root_offset == 0) return {};
  NodeQueue queue;
  auto read_all = [this, &queue] {
    std::vector<FetchedNode> batch;
    ReadWindow window;
    // Pre-order, depth-first, children in branch order. False when the walk will stop here.
    auto read = [&](auto& self, std::uint32_t offset, std::uint32_t depth) -> bool {
      if (depth > kMaxTreeDepth) {
        batch.push_back({.offset = offset, .too_deep = true});
        return false;
      }
      auto bytes = read_chain(offset, kNodeSize, &window);
      const bool ok = bytes.has_value();
      std::uint32_t branches[kNodeBranches] = {}, count = 0;
      if (ok) {
        std::memcpy(branches, bytes->data(), sizeof branches);
        std::memcpy(&count, bytes->data() + 248, 4);
      }
      batch.push_back({.offset = offset, .bytes = std::move(bytes)});
      if (batch.size() == NodeQueue::kBatch && !queue.publish(batch)) return false;
      if (!ok) return false;
      if (branches[0] == 0) return true;
      const std::uint32_t last = std::min<std::uint32_t>(count, kNodeBranches - 1);
      for (std::uint32_t j = 0; j <= last; ++j)
        if (branches[j] != 0 && !self(self, branches[j], depth + 1)) return false;
      return true;
    };
    std::exception_ptr failure;
    try {
      read(read, header_.root_offset, 1);
      queue.publish(batch);  // what is left; refused when the walk has stopped
    } catch (...) {
      // Out of memory, as anywhere: the walk meets it after the nodes read before it.
      failure = std::current_exception();
      try {
        queue.publish(batch);
      } catch (...) {
      }
    }
    queue.finish(std::move(failure));
  };
  std::jthread reader;
  try {
    reader = std::jthread(read_all);
  } catch (const std::system_error&) {
    // No thread to be had (no memory for its stack): the nodes are read first, on this one.
    queue.unbounded();
    read_all();
  }
  // The reader stops as soon as the walk does, whatever ends it.
  struct StopReader {
    NodeQueue& queue;
    ~StopReader() { queue.stop(); }
  } stop_reader{queue};

  std::unordered_set<std::uint32_t> visited;
  for (;;) {
    auto nodes = queue.take();
    if (nodes.empty()) return {};
    for (auto& n : nodes) {
      if (n.too_deep)
        return std::unexpected(DatError::corruption(
            fmt::format("directory tree is deeper than {} levels at node offset {}", kMaxTreeDepth, n.offset)));
      if (!visited.insert(n.offset).second)
        return std::unexpected(
            DatError::corruption(fmt::format("directory node at offset {} is reached twice", n.offset)));
      nodes_.push_back(n.offset);
      if (!n.bytes) return std::unexpected(std::move(n.bytes).error());
      std::uint32_t count;
      std::memcpy(&count, n.bytes->data() + 248, 4);
      ByteCursor cursor(*n.bytes, kNodeEntriesOffset);
      // A node holds at most kNodeEntries: a count past that fails at the node's end.
      std::array<DatFileEntry, kNodeEntries> parsed;
      for (std::uint32_t k = 0; k < count; ++k) {
        auto entry = DatFileEntry::read(cursor);
        if (!entry) return std::unexpected(DatError::bin_read(std::move(entry).error()));
        parsed[k] = *entry;
      }
      entries_.put(std::span(parsed.data(), count));
    }
  }
}

DatResult<std::vector<std::uint8_t>> DatDatabase::get_file(std::uint32_t id) const {
  const DatFileEntry* entry = entries_.find(id);
  if (!entry) return std::unexpected(DatError::not_found(id));
  auto data = read_file_data(entry->offset, entry->size);
  if (!data) return data;
  if (entry->is_compressed()) return utils::decompress_lrs(*data);
  return data;
}

DatResult<std::uint64_t> DatDatabase::payload_size(const DatFileEntry& entry) const {
  if (!entry.is_compressed() || entry.size < 4) return entry.size;
  auto field = read_file_data(entry.offset, 4);
  if (!field) return std::unexpected(std::move(field).error());
  return *utils::lrs_declared_size(*field);
}

DatResult<std::vector<std::uint8_t>> DatDatabase::payload_head(const DatFileEntry& entry, std::size_t n) const {
  const std::size_t stored = entry.is_compressed() ? utils::lrs_stored_bytes_for(n) : n;
  auto data = read_file_data(entry.offset, static_cast<std::uint32_t>(std::min<std::uint64_t>(entry.size, stored)));
  if (!data) return data;
  // Stored bytes cut short decode to the payload's start.
  if (entry.is_compressed()) *data = utils::decompress_lrs(*data);
  if (data->size() > n) data->resize(n);
  return data;
}

std::vector<std::uint32_t> DatDatabase::sorted_ids() const {
  std::vector<std::uint32_t> ids;
  ids.reserve(entries_.size());
  for (const auto& e : entries_) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace quillmere_dat
