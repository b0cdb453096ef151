/*
 * Builds a directory tree over a container's entries: a root, optional per-namespace folders, a
 * native/ folder per group, one file per entry showing its raw payload, and a native/ file for
 * each entry whose payload converts to a JPEG texture or audio. build walks the entries once into
 * entries_, where each group owns a contiguous range. number_inodes then lays inodes out as
 * directories, then entries, then natives, so an inode's range alone tells its kind. lookup,
 * attributes, list and open answer requests on that layout, with sizes, native listings and
 * decoded payloads filled lazily and shared between threads.
 */
#include "quillmere_mount/tree.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quillmere_dat/entry_walk.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_tools/native.hpp"

namespace quillmere_mount {

namespace {

namespace fs = std::filesystem;
namespace native = quillmere_tools::native;
using quillmere_dat::ChainResult;
using quillmere_dat::ErrorChain;

constexpr std::string_view kNativeFolder = "native";

// Each thread that decodes archive payloads keeps one zstd context for all of them.
quillmere_dat::archive::Decompressor& thread_context() {
  thread_local quillmere_dat::archive::Decompressor ctx;
  return ctx;
}

bool is_hex_upper(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'); }

// The file ID of a name "{ID:08X}.{rest}", if it starts that way.
std::optional<std::uint32_t> leading_id(std::string_view name) {
  // Needs eight uppercase hex digits, a dot and at least one more character; lowercase digits are
  // rejected. For example, "0600001A.x" gives 0x0600001A.
  if (name.size() < 10 || name[8] != '.' || !std::all_of(name.begin(), name.begin() + 8, is_hex_upper))
    return std::nullopt;
  std::uint32_t id = 0;
  for (char ch : name.substr(0, 8)) id = id * 16 + static_cast<std::uint32_t>(ch <= '9' ? ch - '0' : ch - 'A' + 10);
  return id;
}

}  // namespace

// The file is head followed by the payload from body_offset, and this maps a byte range onto at
// most two spans without copying. With a 4-byte head, offset 2 and length 10, it returns
// head[2..4) and the body's first 8 bytes. A range past the end comes back short or empty.
std::vector<std::span<const std::uint8_t>> Contents::slice(std::uint64_t offset, std::uint64_t length) const {
  std::vector<std::span<const std::uint8_t>> pieces;
  const std::span<const std::uint8_t> body = std::span(*payload).subspan(body_offset);
  for (std::span<const std::uint8_t> part : {std::span<const std::uint8_t>(head), body}) {
    if (length == 0) break;
    if (offset >= part.size()) {
      offset -= part.size();
      continue;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, part.size() - offset));
    pieces.push_back(part.subspan(static_cast<std::size_t>(offset), n));
    length -= n;
    // Any piece after the first starts at the beginning of its part.
    offset = 0;
  }
  return pieces;
}

ChainResult<std::unique_ptr<MountTree>> MountTree::build(const quillmere_dat::Provider& provider, const fs::path& path,
                                                         std::optional<std::string_view> ns,
                                                         std::uint64_t cache_budget) {
  std::unique_ptr<MountTree> tree(new MountTree(provider, cache_budget));
  const auto& container = provider.container();
  // A container of one dataset ignores the namespace option, as unpack does.
  auto walk = quillmere_dat::EntryWalk::open(container, path, {.ns = ns});
  if (!walk) return std::unexpected(std::move(walk).error());
  // Whether each group gets its own folder under the root; otherwise the root lists entries
  // directly.
  const bool subfolders = walk->in_folders();
  std::vector<std::string> folders;
  for (auto g : walk->groups()) {
    const auto& label = container.namespaces()[g].ns;
    // An unlabeled namespace gets an empty folder name, which add_group takes to mean the root
    // itself.
    folders.push_back(label ? quillmere_dat::namespace_folder(*label) : std::string());
    // Compares the newest folder name with every earlier one. Two equal names would leave lookup
    // finding only the first.
    if (subfolders && std::find(folders.begin(), folders.end() - 1, folders.back()) != folders.end() - 1)
      return std::unexpected(ErrorChain::msg(fmt::format("Two namespaces of {} mount as the same folder {}",
                                                         quillmere_dat::quoted(path), quillmere_dat::quoted(folders.back()))));
  }
  tree->entries_.reserve(walk->total());
  // The root is dirs_[0]; its group index 0 is overwritten by add_group when a group's folder is
  // empty.
  tree->dirs_.push_back({kRootIno, subfolders ? Dir::Kind::Namespaces : Dir::Kind::Entries, 0});
  // With no groups, one empty group is made at the root, so groups_ is never empty for the back()
  // calls and for lookup and list.
  if (walk->groups().empty()) tree->add_group("", std::nullopt, 0, kRootIno);
  std::size_t at = 0;  // into walk->groups()
  // A group opens with first set to the current entries_ size, so its entries are the contiguous
  // range appended after it.
  auto open_group = [&](std::size_t i) {
    const auto& label = container.namespaces()[walk->groups()[i]].ns;
    tree->add_group(subfolders ? folders[i] : "", label ? std::optional(std::string(label->as_str())) : std::nullopt,
                    static_cast<std::uint32_t>(tree->entries_.size()), kRootIno);
  };
  if (!walk->groups().empty()) open_group(0);
  for (;;) {
    auto item = walk->next();
    if (!item) return std::unexpected(std::move(item).error());
    if (!*item) break;
    // A record that repeats or steps back in ID would hide another's file.
    if ((*item)->not_after) return std::unexpected(walk->order_error(**item));
    // Entries arrive in the order of walk->groups(). When the group changes, the current range is
    // closed and the next opened; groups skipped in between get first == end.
    while (walk->groups()[at] != (*item)->entry.group) {
      tree->groups_.back()->end = static_cast<std::uint32_t>(tree->entries_.size());
      open_group(++at);
    }
    tree->entries_.push_back((*item)->entry);
  }
  tree->groups_.back()->end = static_cast<std::uint32_t>(tree->entries_.size());
  // Groups after the last entry still get an empty folder.
  while (++at < walk->groups().size()) {
    open_group(at);
    tree->groups_.back()->end = static_cast<std::uint32_t>(tree->entries_.size());
  }
  // Sizes start as kUnknown and are read on first use by payload_size.
  tree->sizes_ = std::make_unique<std::atomic<std::uint64_t>[]>(tree->entries_.size());
  for (std::size_t i = 0; i < tree->entries_.size(); ++i) tree->sizes_[i].store(kUnknown, std::memory_order_relaxed);
  // Must run after every directory is added, since the entry inode base depends on dirs_.size().
  tree->number_inodes();
  return tree;
}

// A group's folder (unless it is the root) and its native/ folder.
void MountTree::add_group(std::string folder, std::optional<std::string> label, std::uint32_t first, Ino parent) {
  auto g = std::make_unique<Group>();
  const auto index = static_cast<std::uint32_t>(groups_.size());
  g->folder = std::move(folder);
  g->label = std::move(label);
  g->first = g->end = first;
  if (g->folder.empty()) {
    g->dir = kRootIno;
    dirs_.front().group = index;
  } else {
    dirs_.push_back({parent, Dir::Kind::Entries, index});
    g->dir = dirs_.size();
  }
  // Every group gets a Natives directory as a child of its own directory.
  dirs_.push_back({g->dir, Dir::Kind::Natives, index});
  g->native_dir = dirs_.size();
  groups_.push_back(std::move(g));
}

void MountTree::number_inodes() {
  // For example, with 3 directories and 10 entries, entry files take kRootIno + 3 to kRootIno + 12
  // and natives start at kRootIno + 13. Each entry reserves a native inode even if it has no
  // native form.
  entry_ino0_ = kRootIno + dirs_.size();
  native_ino0_ = entry_ino0_ + entries_.size();
}

std::string MountTree::name_of(const Entry& e) const { return quillmere_dat::entry_file_name(e.id, e.type); }

std::string MountTree::name_of(const Native& n) const {
  return native::native_file_name(entries_[n.entry].id, n.form);
}

const MountTree::Group& MountTree::group_of(std::uint32_t entry) const {
  // Group ranges are contiguous and in entry order, so ends ascend, and upper_bound picks the
  // first group whose end exceeds entry. With ends 3, 3, 7, entry 3 falls in the third group.
  // entry must be below entries_.size(), or the end iterator is dereferenced.
  const auto it = std::upper_bound(groups_.begin(), groups_.end(), entry,
                                   [](std::uint32_t i, const std::unique_ptr<Group>& g) { return i < g->end; });
  return **it;
}

std::optional<std::uint32_t> MountTree::find_entry(const Group& g, std::string_view name) const {
  const auto id = leading_id(name);
  if (!id) return std::nullopt;
  const auto first = entries_.begin() + g.first, end = entries_.begin() + g.end;
  const auto it = std::lower_bound(first, end, *id, [](const Entry& e, std::uint32_t v) { return e.id < v; });
  // The whole name must equal the one name_of builds, so the right ID with another extension is
  // not found.
  if (it == end || it->id != *id || name_of(*it) != name) return std::nullopt;
  return static_cast<std::uint32_t>(it - entries_.begin());
}

std::uint64_t MountTree::payload_size(std::uint32_t i) const {
  // Racing threads may both read the size, and either store leaves a read size in place; relaxed
  // order suffices for this one independent value.
  std::uint64_t size = sizes_[i].load(std::memory_order_relaxed);
  if (size != kUnknown) return size;
  // An entry whose size cannot be read shows size 0; opening it fails.
  auto read = provider_.container().payload_size(entries_[i]);
  size = read ? *read : 0;
  sizes_[i].store(size, std::memory_order_relaxed);
  return size;
}

// Every texture whose data is JPEG and every sound, as extract would write them; what is
// damaged or too short to convert is left out.
const std::vector<MountTree::Native>& MountTree::natives(const Group& g) const {
  // The list is built once per group on first use; concurrent callers wait for it to finish.
  std::call_once(g.listed, [&] {
    for (std::uint32_t i = g.first; i < g.end; ++i) {
      const Entry& e = entries_[i];
      const auto kind = e.id >> 24;
      // Only the two kinds named by the ID's top byte are considered; others are skipped without
      // reading.
      if (kind != 0x06 && kind != 0x0A) continue;
      const std::uint64_t size = payload_size(i);
      // Only the first kDecidingBytes are read to decide the form, not the whole payload; a failed
      // read skips the entry.
      auto first = provider_.container().payload_head(e, native::kDecidingBytes, &thread_context());
      if (!first) continue;
      auto file = native::native_file(e.id, *first, size);
      if (file && (file->form == native::Form::JpegTexture || file->form == native::Form::Audio))
        g.natives.push_back({i, file->form, file->size});
    }
  });
  return g.natives;
}

const MountTree::Native* MountTree::find_native(const Group& g, std::uint32_t entry) const {
  const auto& list = natives(g);
  const auto it =
      std::lower_bound(list.begin(), list.end(), entry, [](const Native& n, std::uint32_t v) { return n.entry < v; });
  return it != list.end() && it->entry == entry ? &*it : nullptr;
}

std::optional<Ino> MountTree::lookup(Ino parent, std::string_view name) const {
  // Anything outside the directory range is not a directory.
  if (parent < kRootIno || parent - kRootIno >= dirs_.size()) return std::nullopt;
  const Dir& dir = dirs_[parent - kRootIno];
  const Group& g = *groups_[dir.group];
  switch (dir.kind) {
    case Dir::Kind::Namespaces:
      for (const auto& each : groups_)
        if (each->folder == name) return each->dir;
      return std::nullopt;
    case Dir::Kind::Entries: {
      // Checked before find_entry; "native" fails leading_id anyway, so no entry can shadow it.
      if (name == kNativeFolder) return g.native_dir;
      const auto i = find_entry(g, name);
      return i ? std::optional<Ino>(entry_ino0_ + *i) : std::nullopt;
    }
    case Dir::Kind::Natives: {
      const auto id = leading_id(name);
      if (!id) return std::nullopt;
      const auto first = entries_.begin() + g.first, end = entries_.begin() + g.end;
      // The name's ID finds the entry, then the group's native list says whether it has a native
      // file. The inode is native_ino0_ plus the entry index.
      const auto it = std::lower_bound(first, end, *id, [](const Entry& e, std::uint32_t v) { return e.id < v; });
      if (it == end || it->id != *id) return std::nullopt;
      const auto i = static_cast<std::uint32_t>(it - entries_.begin());
      const Native* n = find_native(g, i);
      // The extension must match the converted form's name.
      if (!n || name_of(*n) != name) return std::nullopt;
      return native_ino0_ + i;
    }
  }
  return std::nullopt;
}

std::optional<Attr> MountTree::attributes(Ino ino) const {
  if (ino < kRootIno) return std::nullopt;
  if (ino < entry_ino0_) {
    const Dir& dir = dirs_[ino - kRootIno];
    std::uint32_t subfolders = 0;
    if (dir.kind == Dir::Kind::Namespaces) subfolders = static_cast<std::uint32_t>(groups_.size());
    if (dir.kind == Dir::Kind::Entries) subfolders = 1;
    // Link count 2 plus subfolders: a Namespaces root counts one per group, an Entries folder its
    // native/ folder, a Natives folder none.
    return Attr{ino, true, 0, 2 + subfolders};
  }
  // An entry file reports its payload size, which may read the size from the container now.
  if (ino < native_ino0_) return Attr{ino, false, payload_size(static_cast<std::uint32_t>(ino - entry_ino0_)), 1};
  if (ino - native_ino0_ >= entries_.size()) return std::nullopt;
  const auto i = static_cast<std::uint32_t>(ino - native_ino0_);
  const Native* n = find_native(group_of(i), i);
  // An entry with no native form has no native file, even though its inode is reserved.
  if (!n) return std::nullopt;
  return Attr{ino, false, n->size, 1};
}

// Positions run 0 for ".", 1 for "..", then children; each visit gets the position to resume from.
// When visit returns false, listing stops and a later call resumes at that offset. Returns false
// only when ino is not a directory.
bool MountTree::list(Ino ino, std::uint64_t offset, const Visit& visit) const {
  if (ino < kRootIno || ino - kRootIno >= dirs_.size()) return false;
  const Dir& dir = dirs_[ino - kRootIno];
  const Group& g = *groups_[dir.group];
  if (offset == 0 && !visit(".", ino, true, 1)) return true;
  if (offset <= 1 && !visit("..", dir.parent, true, 2)) return true;
  std::uint64_t pos = std::max<std::uint64_t>(offset, 2);
  switch (dir.kind) {
    case Dir::Kind::Namespaces:
      for (; pos - 2 < groups_.size(); ++pos)
        if (!visit(groups_[pos - 2]->folder, groups_[pos - 2]->dir, true, pos + 1)) return true;
      return true;
    case Dir::Kind::Entries:
      // In an Entries folder, position 2 is native/ and entry k of the group sits at position 3 +
      // k.
      if (pos == 2) {
        if (!visit(kNativeFolder, g.native_dir, true, 3)) return true;
        pos = 3;
      }
      for (; pos - 3 < g.end - g.first; ++pos) {
        const auto i = static_cast<std::uint32_t>(g.first + pos - 3);
        if (!visit(name_of(entries_[i]), entry_ino0_ + i, false, pos + 1)) return true;
      }
      return true;
    case Dir::Kind::Natives: {
      const auto& list = natives(g);
      // In a Natives folder, native k sits at position 2 + k.
      for (; pos - 2 < list.size(); ++pos) {
        if (!visit(name_of(list[pos - 2]), native_ino0_ + list[pos - 2].entry, false, pos + 1)) return true;
      }
      return true;
    }
  }
  return true;
}

ChainResult<Payload> MountTree::payload(std::uint32_t i) const {
  // Keyed by entry index, so an entry's file and its native file share one decoded payload.
  return cache_.get(i, [&]() -> ChainResult<std::vector<std::uint8_t>> {
    const auto& container = provider_.container();
    auto read = container.read_payload(entries_[i], &thread_context());
    if (!read)
      return std::unexpected(ErrorChain::from(read.error())
                                 .context(fmt::format("Failed to read entry {}", quillmere_dat::entry_label(container, entries_[i]))));
    return std::move(*read);
  });
}

ChainResult<Contents> MountTree::open(Ino ino) const {
  if (ino >= entry_ino0_ && ino < native_ino0_) {
    auto p = payload(static_cast<std::uint32_t>(ino - entry_ino0_));
    if (!p) return std::unexpected(std::move(p).error());
    // An entry file is the payload itself, with no head.
    return Contents{std::move(*p), {}, 0};
  }
  const auto i = static_cast<std::uint32_t>(ino - native_ino0_);
  auto p = payload(i);
  if (!p) return std::unexpected(std::move(p).error());
  // The native form is rebuilt from the whole payload: a new head, then the payload bytes from
  // body_offset on.
  auto file = native::native_file(entries_[i].id, **p, (*p)->size());
  if (!file) return std::unexpected(std::move(file).error());
  return Contents{std::move(*p), std::move(file->head), file->body_offset};
}

}  // namespace quillmere_mount
