#pragma once
// The file tree a mounted container shows: unpack's folder, one file per entry named as unpack
// names it ([ID].[TYPE]) in one folder per namespace when an archive has several, and beside the
// entries a native/ folder with the files extract writes for JPEG textures and audio.
//
// Built once from the container's directory or index; nothing is decoded then. A file's size
// comes from the directory or index record, or for an LRS-compressed DAT entry from the four
// bytes that declare it, read when the size is first asked for. native/ is listed when it is
// first looked into, from each texture's and sound's first bytes. Payloads are decoded when a
// file is opened, through a bounded cache.
//
// Inode numbers are fixed by the tree: 1 is the root, then the folders, then one per entry, then
// one per native file. A MountTree is shared by all threads serving the mount: every method is
// const and thread-safe, as is the Provider it reads through, which must outlive it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_dat/provider.hpp"
#include "quillmere_mount/payload_cache.hpp"
#include "quillmere_tools/native.hpp"

namespace quillmere_mount {

using Ino = std::uint64_t;
inline constexpr Ino kRootIno = 1;
// The decoded payloads kept for repeated reads (one larger payload is kept alone), and what each
// costs beside its bytes: its vector, shared owner, map and list nodes and their heap headers.
inline constexpr std::uint64_t kDefaultCacheBudget = 32ull << 20;
inline constexpr std::uint64_t kCacheSlotOverhead = 192;

struct Attr {
  Ino ino = 0;
  bool is_dir = false;
  std::uint64_t size = 0;  // files: exactly what reading them yields
  std::uint32_t nlink = 1;
};

// An open file's bytes: `head`, then the payload from `body_offset` (a native file), or the
// payload alone.
struct Contents {
  Payload payload;
  std::vector<std::uint8_t> head;
  std::size_t body_offset = 0;

  std::uint64_t size() const { return head.size() + payload->size() - body_offset; }
  // The bytes at [offset, offset + length) clipped to the end: at most two pieces, no copies.
  std::vector<std::span<const std::uint8_t>> slice(std::uint64_t offset, std::uint64_t length) const;
};

class MountTree {
 public:
  // `ns` picks one namespace of an archive (as unpack's option does; ignored for a database).
  // Fails as unpack does for a namespace the archive lacks, two namespaces with one folder name,
  // or an index whose records repeat or step back in file ID.
  static quillmere_dat::ChainResult<std::unique_ptr<MountTree>> build(const quillmere_dat::Provider& provider,
                                                                      const std::filesystem::path& path,
                                                                      std::optional<std::string_view> ns,
                                                                      std::uint64_t cache_budget = kDefaultCacheBudget);

  std::optional<Ino> lookup(Ino parent, std::string_view name) const;
  std::optional<Attr> attributes(Ino ino) const;
  // Visits the folder's names from position `offset` (".", "..", then the contents) with each
  // one's inode, whether it is a folder, and the position after it; stops when `visit` says no.
  using Visit = std::function<bool(std::string_view name, Ino ino, bool is_dir, std::uint64_t next)>;
  bool list(Ino dir, std::uint64_t offset, const Visit& visit) const;
  // Decodes (or finds in the cache) a file's payload. A damaged entry fails with the reason,
  // under "Failed to read entry {ID}" (namespace and ID for an archive).
  quillmere_dat::ChainResult<Contents> open(Ino ino) const;

  const quillmere_dat::Provider& provider() const { return provider_; }
  std::uint64_t entry_count() const { return entries_.size(); }
  std::uint64_t inode_count() const { return native_ino0_ + entries_.size() - 1; }
  const PayloadCache& cache() const { return cache_; }

 private:
  using Entry = quillmere_dat::Entry;
  struct Native {
    std::uint32_t entry = 0;
    quillmere_tools::native::Form form{};
    std::uint64_t size = 0;
  };
  struct Group {
    std::string folder;                // empty for the root
    std::optional<std::string> label;  // the namespace, for messages
    std::uint32_t first = 0, end = 0;  // its entries
    Ino dir = 0, native_dir = 0;
    mutable std::once_flag listed;
    mutable std::vector<Native> natives;
  };
  struct Dir {
    Ino parent = kRootIno;
    enum class Kind : std::uint8_t { Namespaces, Entries, Natives } kind = Kind::Entries;
    std::uint32_t group = 0;
  };

  MountTree(const quillmere_dat::Provider& provider, std::uint64_t cache_budget)
      : provider_(provider), cache_(cache_budget, kCacheSlotOverhead) {}
  void add_group(std::string folder, std::optional<std::string> label, std::uint32_t first, Ino parent);
  void number_inodes();

  std::string name_of(const Entry& e) const;
  std::string name_of(const Native& n) const;
  const Group& group_of(std::uint32_t entry) const;
  std::optional<std::uint32_t> find_entry(const Group& g, std::string_view name) const;
  std::uint64_t payload_size(std::uint32_t entry) const;
  const std::vector<Native>& natives(const Group& g) const;
  const Native* find_native(const Group& g, std::uint32_t entry) const;
  quillmere_dat::ChainResult<Payload> payload(std::uint32_t entry) const;

  const quillmere_dat::Provider& provider_;
  mutable PayloadCache cache_;
  std::vector<Dir> dirs_;  // dirs_[k] has inode 1 + k
  std::vector<std::unique_ptr<Group>> groups_;
  std::vector<Entry> entries_;
  // Payload sizes, each asked of the container on first request (a compressed DAT entry's needs
  // a read); kUnknown until then.
  static constexpr std::uint64_t kUnknown = ~0ull;
  std::unique_ptr<std::atomic<std::uint64_t>[]> sizes_;
  Ino entry_ino0_ = 0, native_ino0_ = 0;
};

}  // namespace quillmere_mount
