// Adding a version: the entries' stored bytes as objects (walked in order, read and compressed on
// the pipeline's threads), then the skeleton, cut into chunks, as objects; the new objects go into
// one new pack, which is on the disk and named before the index rows are committed in one
// transaction.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_sort.h>

#include "quillmere_common/json.hpp"
#include "quillmere_dat/byte_cursor.hpp"
#include "quillmere_dat/container_hash.hpp"
#include "quillmere_tools/utc_time.hpp"
#include "quillmere_dat/entry_walk.hpp"
#include "quillmere_dat/quoting.hpp"
#include "store_state.hpp"

namespace quillmere_store {

namespace fs = std::filesystem;
using quillmere_dat::Container;
using quillmere_dat::Extent;
using quillmere_dat::IoError;
using quillmere_dat::quoted;
using quillmere_dat::Sha256Digest;

namespace {

// Byte ranges held to zero in the skeleton, past which further entries keep their bytes in it:
// 96 MiB, room for a gigabyte database of 256-byte blocks.
constexpr std::size_t kMaxZeroRanges = std::size_t{6} << 20;

// The lock one writer holds on STORE/lock for the length of its add; closing releases it.
class WriterLock {
 public:
  static ChainResult<WriterLock> take(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(failed(path, errno));
    WriterLock lock(fd);
    // Blocks while another add runs: both land, one after the other.
    while (::flock(fd, LOCK_EX) != 0)
      if (errno != EINTR) return std::unexpected(failed(path, errno));
    return lock;
  }
  WriterLock(WriterLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WriterLock& operator=(WriterLock&&) = delete;
  ~WriterLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit WriterLock(int fd) : fd_(fd) {}
  static ErrorChain failed(const fs::path& path, int err) {
    return ErrorChain::from_io(IoError::from_errno(err)).context(fmt::format("Cannot lock the store at {}", quoted(path)));
  }
  int fd_;
};

// Deletes what an add that died left in packs/: packs the index does not name, and temporary
// files. Runs under the lock, so no other add is writing there.
ChainResult<void> remove_stray_packs(Store::State& st) {
  if (::mkdir(st.packs_path().c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(ErrorChain::from_io(IoError::from_errno(errno))
                               .context(fmt::format("Cannot make {}", quoted(st.packs_path()))));
  std::set<std::int64_t> named;
  {
    QM_TRY(auto packs, st.db.prepare("SELECT id FROM packs"));
    for (;;) {
      QM_TRY(const bool row, packs.step());
      if (!row) break;
      QM_TRY(const auto id, packs.integer(0, "a pack's id"));
      named.insert(id);
    }
  }
  std::error_code ec;
  for (fs::directory_iterator it(st.packs_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto id = pack_id_of(name);
    // A temporary file is ".{pack name}.{random}.tmp".
    const bool temporary = name.size() > 22 && name.starts_with(".") && name.ends_with(".tmp") &&
                           pack_id_of(std::string_view(name).substr(1, 21));
    if ((id && !named.contains(*id)) || temporary) ::unlink(it->path().c_str());
  }
  if (ec)
    return std::unexpected(ErrorChain::from_io(IoError::from_errno(ec.value()))
                               .context(fmt::format("Cannot list {}", quoted(st.packs_path()))));
  return {};
}

ChainResult<void> check_label(std::string_view label) {
  if (label.empty()) return std::unexpected(ErrorChain::msg("A version's label cannot be empty"));
  for (unsigned char c : label)
    if (c < 0x20 || c == 0x7F)
      return std::unexpected(
          ErrorChain::msg(fmt::format("The label {} holds a control character", quillmere_dat::quoted(std::string(label)))));
  return {};
}

// The store's objects by digest, looked up from any thread.
class ObjectIndex {
 public:
  static ChainResult<ObjectIndex> prepare(IndexDb& db) {
    QM_TRY(auto stmt, db.prepare("SELECT id FROM objects WHERE sha256 = ?1"));
    return ObjectIndex(std::move(stmt));
  }
  ObjectIndex(ObjectIndex&& other) noexcept : stmt_(std::move(other.stmt_)) {}

  ChainResult<std::optional<std::int64_t>> find(const Sha256Digest& digest) {
    std::lock_guard lock(mutex_);
    stmt_.reset();
    stmt_.bind(1, std::span<const std::uint8_t>(digest));
    QM_TRY(const bool row, stmt_.step());
    if (!row) return std::nullopt;
    auto id = stmt_.integer(0, "an object's id");
    // Not left stepping: a statement in progress holds the index's pages past the commit, where
    // they keep a failed unlock's error on the connection.
    stmt_.reset();
    return id;
  }

 private:
  explicit ObjectIndex(Statement stmt) : stmt_(std::move(stmt)) {}
  std::mutex mutex_;
  Statement stmt_;
};

// Bytes about to be read over: a resize leaves them as they are, as a gigabyte of entries and
// chunks would otherwise be zeroed once before each read.
template <class T>
struct Uninitialized : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = Uninitialized<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using ReadBuffer = std::vector<std::uint8_t, Uninitialized<std::uint8_t>>;

// An object's bytes made ready on a worker thread.
struct Prepared {
  ReadBuffer bytes;
  Sha256Digest digest{};
  std::optional<std::int64_t> known;  // the store's object of these bytes, when it has one
  Encoded encoded;                    // when it has none
  std::optional<std::int64_t> base;   // when that is a delta
};

// An object of the version before, with its digest: most entries and chunks are unchanged, and
// are found the store's without a lookup in the index.
struct Prior {
  std::int64_t id = 0;
  Sha256Digest digest{};
};

// An entry of the version before: its object and, when it was sound, its payload. The payload
// rule reads nothing but the stored bytes and the record's size, stored size and flags, so an
// entry whose bytes and those fields are the same again has the same payload, known without
// decoding it.
struct PriorEntry {
  std::uint64_t key = 0;
  Prior object;
  std::uint32_t size = 0, stored_size = 0, flags = 0;
  std::optional<quillmere_dat::EntryDigest> payload;

  bool same_payload(const quillmere_dat::Entry& e, const Sha256Digest& stored) const {
    return payload && object.digest == stored && size == e.size && stored_size == e.stored_size && flags == e.flags;
  }
};

// What a new object may be a delta against: the same entry's object in the version before of the
// same dataset, or the chunk at the same offset of its skeleton. Read-only once made; its lookup
// and packs may be shared by threads.
class Bases {
 public:
  static ChainResult<Bases> load(Store::State& st, const Container& container) {
    QM_TRY(auto lookup, ObjectLookup::prepare(st.db));
    Bases b(std::move(lookup), st.packs_path());
    QM_TRY(auto before, st.db.prepare("SELECT coalesce(max(id), 0) FROM versions WHERE dataset = ?1"));
    const std::string dataset = container.dataset();
    before.bind(1, std::string_view(dataset));
    QM_TRY_VOID(before.step());
    QM_TRY(const auto version, before.integer(0, "a version's id"));
    if (version == 0) return b;
    std::unordered_map<std::string, std::uint32_t> groups;
    const auto& namespaces = container.namespaces();
    for (std::uint32_t g = 0; g < namespaces.size(); ++g)
      groups.emplace(namespaces[g].ns ? std::string(namespaces[g].ns->as_str()) : std::string(), g);
    // A store made before payload_size has no payload to take over.
    QM_TRY(const bool sized, has_walk_columns(st.db));
    QM_TRY(auto entries, st.db.prepare(sized ? "SELECT e.namespace, e.id, e.object, o.sha256, e.size, e.stored_size, e.flags, "
                                               "e.payload_sha256, e.payload_size FROM entries e JOIN objects o ON "
                                               "o.id = e.object WHERE e.version = ?1"
                                             : "SELECT e.namespace, e.id, e.object, o.sha256 FROM entries e JOIN objects o ON "
                                               "o.id = e.object WHERE e.version = ?1"));
    entries.bind(1, version);
    for (;;) {
      QM_TRY(const bool row, entries.step());
      if (!row) break;
      std::string ns;
      if (!entries.is_null(0)) {
        QM_TRY(auto text, entries.text(0, "an entry's namespace"));
        ns = std::string(text);
      }
      const auto g = groups.find(ns);
      if (g == groups.end()) continue;
      PriorEntry prior;
      QM_TRY(const auto id, entries.u32(1, "an entry's ID"));
      prior.key = key(g->second, id);
      QM_TRY(prior.object.id, entries.integer(2, "an entry's object"));
      QM_TRY(prior.object.digest, entries.digest(3, "an object's SHA-256"));
      // A row that does not read takes nothing over: the payload is read again, as without it.
      if (sized && !entries.is_null(7) && !entries.is_null(8)) {
        const auto size = entries.u32(4, "an entry's size");
        const auto stored_size = entries.u32(5, "an entry's stored size");
        const auto flags = entries.u32(6, "an entry's flags");
        const auto payload = entries.digest(7, "a payload's SHA-256");
        const auto payload_size = entries.integer(8, "a payload's size");
        if (size && stored_size && flags && payload && payload_size && *payload_size >= 0) {
          prior.size = *size;
          prior.stored_size = *stored_size;
          prior.flags = *flags;
          prior.payload = quillmere_dat::EntryDigest{*payload, static_cast<std::uint64_t>(*payload_size)};
        }
      }
      b.entries_.push_back(prior);
    }
    // By key, the first of an ID filed twice first, as a map would keep it.
    std::stable_sort(b.entries_.begin(), b.entries_.end(),
                     [](const PriorEntry& x, const PriorEntry& y) { return x.key < y.key; });
    QM_TRY(auto chunks, st.db.prepare("SELECT k.seq, k.object, o.sha256 FROM chunks k JOIN objects o ON o.id = k.object "
                                      "WHERE k.version = ?1 ORDER BY k.seq"));
    chunks.bind(1, version);
    for (;;) {
      QM_TRY(const bool row, chunks.step());
      if (!row) break;
      QM_TRY(const auto seq, chunks.integer(0, "a chunk's position"));
      QM_TRY(const auto object, chunks.integer(1, "a chunk's object"));
      QM_TRY(const auto digest, chunks.digest(2, "an object's SHA-256"));
      if (static_cast<std::uint64_t>(seq) != b.chunks_.size()) break;  // verify tells of such an index
      b.chunks_.push_back(Prior{object, digest});
    }
    return b;
  }
  Bases(Bases&&) = default;

  const PriorEntry* entry(std::uint32_t group, std::uint32_t id) const {
    const auto k = key(group, id);
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), k,
                                     [](const PriorEntry& e, std::uint64_t at) { return e.key < at; });
    return it != entries_.end() && it->key == k ? &*it : nullptr;
  }
  std::optional<Prior> chunk(std::uint64_t offset) const {
    const auto seq = offset / kChunkSize;
    return seq < chunks_.size() ? std::optional(chunks_[seq]) : std::nullopt;
  }
  // The base's bytes, when it can be one: not too large, and not at the end of a chain already as
  // long as a chain may be. A base that cannot be read fails the add, as every other read does: an
  // add lands as a clean one would, or not at all (store verify tells whether the store is damaged).
  ChainResult<std::optional<std::vector<std::uint8_t>>> read(std::int64_t id, ObjectCodec& codec,
                                                             ObjectCheck check) const {
    const auto failed = [id](ErrorChain err) {
      return std::unexpected(std::move(err).context(fmt::format("Cannot read object {}, a changed object's base", id)));
    };
    auto chain = object_chain(lookup_, id);
    if (!chain) return failed(std::move(chain).error());
    if (chain->front().raw_size > kMaxDeltaObject || chain->size() - 1 >= kMaxDeltaDepth) return std::nullopt;
    auto bytes = read_chain(*packs_, codec, *chain, check);
    if (!bytes) return failed(std::move(bytes).error());
    return std::optional(std::move(*bytes));
  }


 private:
  Bases(ObjectLookup lookup, fs::path packs)
      : lookup_(std::move(lookup)), packs_(std::make_unique<PackReader>(std::move(packs))) {}
  static std::uint64_t key(std::uint32_t group, std::uint32_t id) { return std::uint64_t{group} << 32 | id; }
  mutable ObjectLookup lookup_;
  std::unique_ptr<PackReader> packs_;  // held apart: its lock does not move
  std::vector<PriorEntry> entries_;  // sorted by key
  std::vector<Prior> chunks_;
};

// One thread's tools.
struct Tools {
  ObjectCodec codec;
  quillmere_dat::Sha256 hasher;
  quillmere_dat::archive::Decompressor decompressor;
  std::optional<std::pair<std::size_t, Sha256Digest>> zero_digest;  // of that many zero bytes
};

// A digest as the store's errors carry it.
ChainResult<Sha256Digest> finished(quillmere_dat::Sha256& hasher) {
  auto digest = hasher.finish();
  if (!digest) return std::unexpected(ErrorChain::from(digest.error()));
  return *digest;
}

// `aligned`: the bytes mostly stand where they stood in the prior object (a skeleton's chunk).
// Such a delta is decoded back over the base's bytes as read before it is kept, which checks it
// against the base it will be read over: the base's own digest is left to verify, which spares
// hashing a chunk's worth of base for every chunk.
// `hashed`: p.digest is already that of p.bytes.
ChainResult<void> prepare(Prepared& p, ObjectIndex& index, Tools& tools, const Bases& bases,
                          std::optional<Prior> prior, bool aligned = false, bool hashed = false) {
  if (!hashed) {
    tools.hasher.update(p.bytes);
    QM_TRY(p.digest, finished(tools.hasher));
  }
  if (prior && prior->digest == p.digest) {
    p.known = prior->id;
    return {};
  }
  QM_TRY(p.known, index.find(p.digest));
  if (p.known) return {};
  std::optional<std::vector<std::uint8_t>> base_bytes;
  if (prior && p.bytes.size() <= kMaxDeltaObject) {
    QM_TRY(base_bytes, bases.read(prior->id, tools.codec, aligned ? ObjectCheck::Skip : ObjectCheck::Digest));
  }
  const auto base = base_bytes ? std::span<const std::uint8_t>(*base_bytes) : std::span<const std::uint8_t>{};
  p.encoded = aligned && !base.empty() ? tools.codec.encode_aligned(p.bytes, base) : tools.codec.encode(p.bytes, base);
  if (p.encoded.encoding == Encoding::ZstdDelta) p.base = prior->id;
  return {};
}

// What a new object is, for its index row.
struct NewObject {
  Sha256Digest digest{};
  std::uint64_t raw_size = 0, offset = 0, length = 0;
  Encoding encoding = Encoding::Raw;
  std::optional<std::int64_t> base;
};

// The objects an add refers to: the store's own by ID, its new ones (in the order written) by
// position, as -1 - position.
class ObjectTable {
 public:
  ObjectTable(PackWriter& pack) : pack_(pack) {}
  // The object of `p`, written to the pack unless the store or this add holds it; whether it is new.
  ChainResult<std::pair<std::int64_t, bool>> take(const Prepared& p) {
    if (auto it = added_.find(p.digest); it != added_.end()) return std::pair(it->second, true);
    if (p.known) return std::pair(*p.known, false);
    QM_TRY(const auto offset, pack_.append(p.bytes, p.encoded));
    const auto length = pack_.size() - offset;
    fresh_.push_back({p.digest, p.bytes.size(), offset, length, p.encoded.encoding, p.base});
    const std::int64_t ref = -static_cast<std::int64_t>(fresh_.size());
    added_.emplace(p.digest, ref);
    return std::pair(ref, true);
  }
  const std::vector<NewObject>& fresh() const { return fresh_; }

 private:
  struct DigestHash {
    std::size_t operator()(const Sha256Digest& d) const {
      std::size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  PackWriter& pack_;
  std::vector<NewObject> fresh_;
  std::unordered_map<Sha256Digest, std::int64_t, DigestHash> added_;
};

// An entry as its index row records it.
struct EntryRow {
  std::uint32_t group = 0;
  std::uint32_t id = 0, type = 0, size = 0, stored_size = 0, flags = 0;
  std::optional<std::int64_t> object;  // none: its bytes stay in the skeleton
  bool fresh = false;                  // its object is new to the store
  std::optional<quillmere_dat::EntryDigest> payload;
};

// A range of the skeleton held to zero, and the entry whose stored bytes fill it.
struct ZeroRange {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t entry = 0;
  std::uint64_t end() const { return offset + length; }
};

// The entries whose stored bytes were found, and where.
struct Walked {
  std::vector<EntryRow> rows;
  std::vector<ZeroRange> zero;  // sorted by offset once the walk is done
  std::vector<Extent> layout;   // the walked entries' own layout ranges, as read_stored gave them
  // The walk reached the end without a fault of any record or payload: the rows are what a walk
  // of the file gives, and a comparison may read them in place of the file (versions.walk).
  bool whole = true;
};

struct EntryWork {
  std::optional<Prepared> stored;       // none: its extents cannot be found
  std::vector<Extent> extents;
  std::vector<Extent> layout;           // the layout ranges of this entry alone (its links)
  std::optional<ErrorChain> error;      // its extents cannot be read: the add fails
  std::optional<quillmere_dat::EntryDigest> payload;  // none: damaged
};

ChainResult<Walked> store_entries(const Container& container, const fs::path& path, std::uint64_t file_len, unsigned jobs,
                                  ObjectIndex& index, const Bases& bases, ObjectTable& objects,
                                  tbb::enumerable_thread_specific<Tools>& tools) {
  auto opened = quillmere_dat::EntryWalk::open(container, path, {.salvage = true});
  if (!opened) return std::unexpected(std::move(opened).error());
  Walked walked;
  bool stopped = false;  // by the store's own failure, not the walk's
  auto run = quillmere_dat::run_walk<EntryWork>(
      *opened, {.jobs = jobs, .refuse_disorder = false, .extra_payload_copies = 2},
      [&](quillmere_dat::Walked<EntryWork>& w) {
        auto& t = tools.local();
        const auto& entry = w.item.entry;
        // What the file holds may be damaged, and is recorded so; a read the system failed is
        // not the file's content, and fails the add.
        const auto failed = [&](const quillmere_dat::DatError& err) {
          auto chain = ErrorChain::from(err);
          if (chain.os_errno == 0) return false;
          w.data.error = std::move(chain);
          return true;
        };
        // Its stored bytes, read in the pass that finds where they lie. No more than the file
        // holds is reserved: a record claiming more fails the read, its stored size not matched.
        Prepared p;
        p.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(entry.stored_size, file_len + 1)));
        auto extents = container.read_stored(entry, p.bytes, &w.data.layout);
        if (!extents) {
          if (failed(extents.error())) return;
          // Its bytes stay in the skeleton; its payload is read as any command reads it.
          auto hashed = quillmere_dat::hash_entry(container, entry, t.hasher, &t.decompressor);
          if (hashed) w.data.payload = *hashed;
          else failed(hashed.error());
          return;
        }
        const PriorEntry* prior = bases.entry(entry.group, entry.id);
        if (auto r = prepare(p, index, t, bases, prior ? std::optional(prior->object) : std::nullopt); !r) {
          w.data.error = std::move(r).error();
          return;
        }
        // The payload: the same entry's of the version before when its bytes and record are the
        // same, else from the bytes just read, most often those bytes themselves, whose digest
        // prepare made.
        if (prior && prior->same_payload(entry, p.digest)) {
          w.data.payload = prior->payload;
        } else if (auto payload = container.payload_from_stored(entry, p.bytes, &t.decompressor); !payload) {
          if (failed(payload.error())) return;
        } else if (!*payload) {
          w.data.payload = quillmere_dat::EntryDigest{p.digest, p.bytes.size()};
        } else {
          t.hasher.update(**payload);
          auto digest = finished(t.hasher);
          if (!digest) {
            w.data.error = std::move(digest).error();
            return;
          }
          w.data.payload = quillmere_dat::EntryDigest{*digest, (*payload)->size()};
        }
        w.data.extents = std::move(*extents);
        w.data.stored = std::move(p);
      },
      [&](quillmere_dat::Walked<EntryWork>& w) -> ChainResult<void> {
        const auto& e = w.item.entry;
        stopped = true;
        if (w.data.error)
          return std::unexpected(std::move(*w.data.error)
                                     .context(fmt::format("Failed to read entry {}", quillmere_dat::entry_label(container, e))));
        EntryRow row{e.group, e.id, e.type, e.size, e.stored_size, e.flags, {}, false, w.data.payload};
        walked.layout.insert(walked.layout.end(), w.data.layout.begin(), w.data.layout.end());
        if (!w.data.payload || w.item.record_problem || w.item.namespace_error) walked.whole = false;
        const auto n = static_cast<std::uint32_t>(walked.rows.size());
        // Past the budget an entry keeps its bytes in the skeleton: exact still, shared less.
        if (w.data.stored && walked.zero.size() + w.data.extents.size() <= kMaxZeroRanges) {
          QM_TRY(const auto taken, objects.take(*w.data.stored));
          row.object = taken.first;
          row.fresh = taken.second;
          for (const auto& x : w.data.extents)
            if (x.length != 0) walked.zero.push_back({x.offset, x.length, n});
        }
        walked.rows.push_back(row);
        stopped = false;
        return {};
      });
  // A walk that stops early (an index that cannot be read on) keeps what it walked: every byte it
  // did not reach stays in the skeleton, and a rebuild stops at the same place. A read the system
  // failed stops the add.
  if (!run && (stopped || run.error().os_errno != 0)) return std::unexpected(std::move(run).error());
  if (!run) walked.whole = false;
  return walked;
}

// Entries whose bytes cannot be rebuilt from the skeleton by extents keep them in it: those whose
// ranges overlap another's (or their own), and those over bytes a reader needs to find entries.
ChainResult<void> keep_tangled_in_skeleton(const Container& container, Walked& w) {
  tbb::parallel_sort(w.zero.begin(), w.zero.end(), [](const ZeroRange& a, const ZeroRange& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.entry < b.entry;
  });
  std::vector<bool> kept(w.rows.size());
  // Runs of ranges that overlap one another, each a run of the union of more than one range.
  for (std::size_t i = 0; i < w.zero.size();) {
    std::size_t j = i + 1;
    std::uint64_t end = w.zero[i].end();
    while (j < w.zero.size() && w.zero[j].offset < end) end = std::max(end, w.zero[j++].end());
    if (j - i > 1)
      for (std::size_t k = i; k < j; ++k) kept[w.zero[k].entry] = true;
    i = j;
  }
  auto drop_kept = [&] {
    std::erase_if(w.zero, [&](const ZeroRange& z) { return kept[z.entry]; });
  };
  drop_kept();
  // The layout: what the file shares (header, directory) and each walked entry's own (its links;
  // an entry not walked is rebuilt from the skeleton as it stands, whatever its links cover).
  auto& layout = w.layout;
  auto shared = container.shared_layout_extents([&](const Extent& e) { layout.push_back(e); });
  if (!shared) return std::unexpected(ErrorChain::from(shared.error()));
  std::erase_if(layout, [](const Extent& e) { return e.length == 0; });
  tbb::parallel_sort(layout.begin(), layout.end(), [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  // Both sorted and the zero ranges disjoint now: one sweep finds each range a layout range
  // touches (it starts before the layout's end and ends after its start).
  std::size_t z = 0;
  for (const auto& l : layout) {
    while (z < w.zero.size() && w.zero[z].end() <= l.offset) ++z;
    for (std::size_t k = z; k < w.zero.size() && w.zero[k].offset < l.end(); ++k) kept[w.zero[k].entry] = true;
  }
  layout = {};
  drop_kept();
  for (std::size_t k = 0; k < w.rows.size(); ++k)
    if (kept[k]) {
      w.rows[k].object.reset();
      w.rows[k].fresh = false;
    }
  return {};
}

// The whole file's SHA-256. Hashing is serial: with more than one job it runs on a thread of its
// own, reading the file beside the rest of the add, whose index rows and walk leave a CPU idle;
// with one job it runs when asked for. The file outlives it; nothing else is shared.
class FileDigest {
 public:
  FileDigest(const quillmere_dat::utils::File& file, std::uint64_t length, unsigned jobs) : file_(file), length_(length) {
    if (jobs > 1) thread_ = std::thread([this] { run(); });
  }
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;
  ~FileDigest() {
    stop_ = true;  // an add that failed does not wait for the rest of the file
    if (thread_.joinable()) thread_.join();
  }

  ChainResult<Sha256Digest> get() {
    if (thread_.joinable()) thread_.join();
    else run();
    if (failure_) std::rethrow_exception(failure_);
    return std::move(result_);
  }

 private:
  void run() {
    try {
      ReadBuffer buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, length_)));
      quillmere_dat::Sha256 hasher;
      for (std::uint64_t at = 0; at < length_;) {
        if (stop_) return;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length_ - at));
        const std::span piece(buffer.data(), n);
        if (auto r = quillmere_dat::utils::read_exact_at_compat(file_, piece, at); !r) {
          result_ = std::unexpected(ErrorChain::from_io(r.error()).context("Failed to read the file for its SHA-256"));
          return;
        }
        hasher.update(piece);
        at += n;
      }
      result_ = finished(hasher);
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  const quillmere_dat::utils::File& file_;
  const std::uint64_t length_;
  std::atomic<bool> stop_{false};
  ChainResult<Sha256Digest> result_ = std::unexpected(ErrorChain::msg("The file's SHA-256 was not made"));
  std::exception_ptr failure_;
  std::thread thread_;
};

struct SkeletonChunk {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool zeroed = false;  // entries' ranges cover it all: not read, its bytes all zero
  Prepared prepared;
  std::optional<ErrorChain> error;
};

// The SHA-256 of `n` zero bytes, the digest of a chunk the entries cover (most of an archive's):
// made once per length and thread.
ChainResult<Sha256Digest> zero_digest(Tools& tools, std::size_t n) {
  if (tools.zero_digest && tools.zero_digest->first == n) return tools.zero_digest->second;
  const ReadBuffer zeros(n, 0);
  tools.hasher.update(zeros);
  QM_TRY(const auto digest, finished(tools.hasher));
  tools.zero_digest.emplace(n, digest);
  return digest;
}

// The file cut into chunks with the entries' ranges zeroed, each chunk stored as an object.
ChainResult<std::vector<std::int64_t>> store_skeleton(const Container& container, std::uint64_t file_len,
                                                      const std::vector<ZeroRange>& zero, unsigned jobs,
                                                      ObjectIndex& index, const Bases& bases, ObjectTable& objects,
                                                      tbb::enumerable_thread_specific<Tools>& tools) {
  std::vector<std::int64_t> chunks;
  std::uint64_t next = 0;
  std::size_t first_range = 0;  // the first zero range that does not end before `next`
  const auto* file = container.file();
  auto read_failed = [&](const IoError& err) {
    return ErrorChain::from_io(err).context("Failed to read the file's bytes outside its entries");
  };
  QM_TRY_VOID(quillmere_dat::run_ordered<SkeletonChunk>(
      {jobs},
      [&]() -> ChainResult<std::optional<SkeletonChunk>> {
        if (next >= file_len) return std::nullopt;
        SkeletonChunk c;
        c.offset = next;
        c.length = std::min<std::uint64_t>(kChunkSize, file_len - next);
        // The ranges are sorted and disjoint: they cover the chunk when they follow on from its
        // start to its end.
        while (first_range < zero.size() && zero[first_range].end() <= next) ++first_range;
        std::uint64_t covered = next;
        for (std::size_t k = first_range; k < zero.size() && zero[k].offset <= covered && covered < next + c.length; ++k)
          covered = zero[k].end();
        c.zeroed = covered >= next + c.length;
        if (!c.zeroed) {
          c.prepared.bytes.resize(static_cast<std::size_t>(c.length));
          if (auto r = quillmere_dat::utils::read_exact_at_compat(*file, c.prepared.bytes, next); !r)
            return std::unexpected(read_failed(r.error()));
        }
        next += c.length;
        return std::optional<SkeletonChunk>(std::move(c));
      },
      [](const SkeletonChunk&) { return std::uint64_t{kChunkSize} * 2; },
      [&](SkeletonChunk& c) {
        auto& t = tools.local();
        auto& bytes = c.prepared.bytes;
        if (c.zeroed) {
          auto digest = zero_digest(t, static_cast<std::size_t>(c.length));
          if (!digest) {
            c.error = std::move(digest).error();
            return;
          }
          c.prepared.digest = *digest;
          const auto prior = bases.chunk(c.offset);
          // Its bytes are made only for a chunk the store does not hold.
          if (!prior || prior->digest != *digest) bytes.assign(static_cast<std::size_t>(c.length), 0);
          if (auto r = prepare(c.prepared, index, t, bases, prior, true, true); !r) c.error = std::move(r).error();
          return;
        }
        const std::uint64_t end = c.offset + bytes.size();
        auto it = std::lower_bound(zero.begin(), zero.end(), c.offset,
                                   [](const ZeroRange& z, std::uint64_t at) { return z.end() <= at; });
        for (; it != zero.end() && it->offset < end; ++it) {
          const std::uint64_t from = std::max(it->offset, c.offset), to = std::min(it->end(), end);
          std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from - c.offset),
                    bytes.begin() + static_cast<std::ptrdiff_t>(to - c.offset), 0);
        }
        if (auto r = prepare(c.prepared, index, t, bases, bases.chunk(c.offset), true); !r) c.error = std::move(r).error();
      },
      [&](SkeletonChunk& c) -> ChainResult<void> {
        if (c.error) return std::unexpected(std::move(*c.error));
        QM_TRY(const auto taken, objects.take(c.prepared));
        chunks.push_back(taken.first);
        return {};
      }));
  return chunks;
}

std::string namespaces_json(const Container& container) {
  std::string out;
  quillmere_common::json::JsonWriter j(out, quillmere_common::json::JsonWriter::Style::Compact);
  j.begin_array();
  for (const auto& group : container.namespaces())
    if (group.ns) j.string(group.ns->as_str());
  j.end_array();
  return out;
}

// versions.walk: what a walk of the whole file gives beyond its entries' rows, for a walk that
// was whole; none otherwise.
std::optional<std::string> walk_json(const Container& container, const Walked& walked) {
  if (!walked.whole) return std::nullopt;
  std::string out;
  quillmere_common::json::JsonWriter j(out, quillmere_common::json::JsonWriter::Style::Compact);
  j.begin_object().member("entry_count", container.entry_count()).member("namespaced", container.namespaced());
  j.key("groups").begin_array();
  for (const auto& group : container.namespaces()) {
    j.begin_array();
    if (group.ns) j.string(group.ns->as_str());
    else j.null();
    j.number(group.entries).end_array();
  }
  j.end_array().end_object();
  return out;
}

// A store made before versions.walk and entries.payload_size gains them with its next add: its
// older versions keep them unset, and are read as before.
ChainResult<void> add_walk_columns(IndexDb& db) {
  QM_TRY(const bool there, has_walk_columns(db));
  if (there) return {};
  return db.exec("ALTER TABLE versions ADD COLUMN walk TEXT; ALTER TABLE entries ADD COLUMN payload_size INTEGER;");
}

// The facts of the file that change when it is written: it must not change while it is added.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

ChainResult<std::pair<FileStamp, std::time_t>> stamp_of(const Container& container) {
  struct stat st {};
  if (::fstat(container.file()->fd(), &st) != 0)
    return std::unexpected(ErrorChain::from_io(IoError::from_errno(errno)));
  return std::pair(FileStamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                             st.st_ctim.tv_sec, st.st_ctim.tv_nsec},
                   st.st_mtim.tv_sec);
}

// The rows of the version, in one transaction.
struct VersionRows {
  std::string label, source_name, kind, dataset, namespaces, added_at;
  std::optional<std::string> walk;
  std::uint64_t file_size = 0;
  Sha256Digest sha256{};
  const Walked* walked = nullptr;
  const std::vector<std::int64_t>* chunks = nullptr;
  const std::vector<NewObject>* fresh = nullptr;
  std::int64_t pack = 0;
  std::uint64_t pack_size = 0;
};

ChainResult<std::uint64_t> count(IndexDb& db, const char* sql, std::int64_t version, std::int64_t before) {
  QM_TRY(auto stmt, db.prepare(sql));
  stmt.bind(1, version).bind(2, before);
  QM_TRY(const bool row, stmt.step());
  if (!row) return 0;
  QM_TRY(const auto n, stmt.integer(0, "a count"));
  return static_cast<std::uint64_t>(n);
}

// The version as its rows read back, read before the commit so that nothing after it can fail
// an add that landed.
ChainResult<VersionRecord> insert_version(Store::State& st, const Container& container, const VersionRows& v) {
  auto& db = st.db;
  QM_TRY(auto tx, Transaction::begin(db));
  QM_TRY_VOID(add_walk_columns(db));
  // The pack exists once an object went into it, be it an empty one.
  if (!v.fresh->empty()) {
    QM_TRY(auto pack, db.prepare("INSERT INTO packs(id, size) VALUES(?1, ?2)"));
    QM_TRY_VOID(pack.bind(1, v.pack).bind(2, v.pack_size).run());
  }
  std::vector<std::int64_t> fresh_ids;
  {
    QM_TRY(auto object, db.prepare("INSERT INTO objects(sha256, raw_size, pack, offset, length, encoding, base) "
                                   "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    for (const auto& o : *v.fresh) {
      object.bind(1, std::span<const std::uint8_t>(o.digest)).bind(2, o.raw_size).bind(3, v.pack).bind(4, o.offset);
      object.bind(5, o.length).bind(6, encoding_name(o.encoding)).bind(7, o.base);
      QM_TRY_VOID(object.run());
      fresh_ids.push_back(db.last_insert_rowid());
    }
  }
  const auto object_id = [&](std::int64_t ref) { return ref >= 0 ? ref : fresh_ids[static_cast<std::size_t>(-1 - ref)]; };
  std::uint64_t new_entries = 0;
  for (const auto& r : v.walked->rows) new_entries += r.fresh;
  QM_TRY(auto version, db.prepare(
                           "INSERT INTO versions(label, source_name, kind, dataset, namespaces, entries, file_size, "
                           "sha256, added, removed, changed, new_entries, new_bytes, added_at, walk) "
                           "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, 0, 0, ?9, ?10, ?11, ?12)"));
  version.bind(1, std::string_view(v.label)).bind(2, std::string_view(v.source_name)).bind(3, std::string_view(v.kind));
  version.bind(4, std::string_view(v.dataset)).bind(5, std::string_view(v.namespaces));
  version.bind(6, std::uint64_t{v.walked->rows.size()}).bind(7, v.file_size).bind(8, std::span<const std::uint8_t>(v.sha256));
  version.bind(9, new_entries).bind(10, v.pack_size).bind(11, std::string_view(v.added_at)).bind(12, v.walk);
  QM_TRY_VOID(version.run());
  const std::int64_t id = db.last_insert_rowid();
  {
    QM_TRY(auto chunk, db.prepare("INSERT INTO chunks(version, seq, object) VALUES(?1, ?2, ?3)"));
    for (std::size_t seq = 0; seq < v.chunks->size(); ++seq)
      QM_TRY_VOID(chunk.bind(1, id).bind(2, std::uint64_t{seq}).bind(3, object_id((*v.chunks)[seq])).run());
  }
  {
    QM_TRY(auto entry, db.prepare("INSERT INTO entries(version, seq, namespace, id, type, size, stored_size, flags, "
                                  "object, payload_sha256, payload_size) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    const auto& groups = container.namespaces();
    std::uint64_t seq = 0;
    for (const auto& r : v.walked->rows) {
      entry.bind(1, id).bind(2, seq++);
      if (r.group < groups.size() && groups[r.group].ns) entry.bind(3, groups[r.group].ns->as_str());
      else entry.bind(3, std::nullopt);
      entry.bind(4, r.id).bind(5, r.type).bind(6, r.size).bind(7, r.stored_size).bind(8, r.flags);
      if (r.object) entry.bind(9, object_id(*r.object));
      else entry.bind(9, std::nullopt);
      if (r.payload) entry.bind(10, std::span<const std::uint8_t>(r.payload->digest)).bind(11, r.payload->size);
      else entry.bind(10, std::nullopt).bind(11, std::nullopt);
      QM_TRY_VOID(entry.run());
    }
  }
  // Against the version before it of the same dataset; all added for the first. Each entry is
  // looked up in the other version by the index on (namespace, id, version), named so that the
  // planner never walks a whole version per entry.
  QM_TRY(auto before_stmt, db.prepare("SELECT coalesce(max(id), 0) FROM versions WHERE dataset = ?1 AND id < ?2"));
  before_stmt.bind(1, std::string_view(v.dataset)).bind(2, id);
  QM_TRY_VOID(before_stmt.step());
  QM_TRY(const auto before, before_stmt.integer(0, "a version's id"));
  before_stmt.reset();  // not left stepping past the commit (ObjectIndex::find tells why)
  // Added and changed in one pass: an entry with no match joins one row of NULLs (o.seq is never
  // NULL in a row), one with matches a row per match.
  QM_TRY(auto joined, db.prepare("SELECT count(*) FILTER (WHERE o.seq IS NULL), count(*) FILTER (WHERE o.seq IS NOT NULL AND "
                                 "(o.type IS NOT n.type OR o.payload_sha256 IS NOT n.payload_sha256 OR (n.payload_sha256 "
                                 "IS NULL AND o.object IS NOT n.object))) FROM entries n LEFT JOIN entries o INDEXED BY "
                                 "entries_by_id ON o.namespace IS n.namespace AND o.id = n.id AND o.version = ?2 WHERE "
                                 "n.version = ?1"));
  joined.bind(1, id).bind(2, before);
  QM_TRY_VOID(joined.step());
  QM_TRY(const auto added, joined.integer(0, "a count"));
  QM_TRY(const auto changed, joined.integer(1, "a count"));
  joined.reset();
  QM_TRY(const auto removed, count(db,
                                   "SELECT count(*) FROM entries o WHERE o.version = ?2 AND NOT EXISTS (SELECT 1 FROM "
                                   "entries n INDEXED BY entries_by_id WHERE n.namespace IS o.namespace AND n.id = o.id AND n.version = ?1)",
                                   id, before));
  QM_TRY(auto update, db.prepare("UPDATE versions SET added = ?1, removed = ?2, changed = ?3 WHERE id = ?4"));
  QM_TRY_VOID(update.bind(1, added).bind(2, removed).bind(3, changed).bind(4, id).run());
  QM_TRY(auto record, find_version(st, v.label));
  if (auto committed = tx.commit(); !committed) {
    // SQLite fails a COMMIT whose lock could not be released after the commit point too. With
    // no transaction left open, the version's row tells whether it landed; an open one is rolled back.
    if (db.in_transaction()) return std::unexpected(std::move(committed).error());
    auto there = find_version(st, v.label);
    if (!there || there->id != record.id) return std::unexpected(std::move(committed).error());
  }
  return record;
}

}  // namespace

ChainResult<VersionRecord> Store::add(const fs::path& path, const AddOptions& options) {
  auto& st = *state_;
  QM_TRY(const auto lock, WriterLock::take(st.lock_path()));
  if (auto r = remove_stray_packs(st); !r) return std::unexpected(index_error(st, std::move(r).error()));

  auto provider = quillmere_dat::Provider::open(path, options.kinds);
  if (!provider) return std::unexpected(std::move(provider).error());
  const Container& container = provider->container();
  if (!container.file())
    return std::unexpected(ErrorChain::msg(fmt::format("{} is not a file the store can keep", quoted(path))));
  QM_TRY(const auto stamp, stamp_of(container));
  const std::string source_name = provider->path().filename().string();
  const std::string label = options.label ? *options.label : fmt::format("{}@{}", source_name, quillmere_tools::utc_text(stamp.second, false));
  QM_TRY_VOID(check_label(label));
  {
    auto taken = find_version(st, label);
    if (taken)
      return std::unexpected(ErrorChain::msg(
          fmt::format("The label {} is taken in store {}", label, quoted(st.folder))));
  }

  // What the store holds does not change while the lock is held: whether an object is new is the
  // same question for every thread, so the store's content is the same for any number of jobs.
  auto index = ObjectIndex::prepare(st.db);
  if (!index) return std::unexpected(index_error(st, std::move(index).error()));
  auto next_pack = [&]() -> ChainResult<std::int64_t> {
    QM_TRY(auto stmt, st.db.prepare("SELECT coalesce(max(id), 0) + 1 FROM packs"));
    QM_TRY(const bool row, stmt.step());
    if (!row) return 1;
    return stmt.integer(0, "a pack's id", 1);
  }();
  if (!next_pack) return std::unexpected(index_error(st, std::move(next_pack).error()));
  PackWriter pack(st.packs_path(), *next_pack, options.rules);
  ObjectTable objects(pack);
  tbb::enumerable_thread_specific<Tools> tools;
  const unsigned jobs = std::max(options.jobs, 1u);

  FileDigest whole(*container.file(), stamp.first.size, jobs);
  auto bases = Bases::load(st, container);
  if (!bases) return std::unexpected(index_error(st, std::move(bases).error()));
  QM_TRY(auto walked, store_entries(container, provider->path(), stamp.first.size, jobs, *index, *bases, objects, tools));
  QM_TRY_VOID(keep_tangled_in_skeleton(container, walked));
  QM_TRY(const auto chunks, store_skeleton(container, stamp.first.size, walked.zero, jobs, *index, *bases, objects, tools));
  QM_TRY(const auto file_digest, whole.get());
  QM_TRY(const auto after, stamp_of(container));
  if (after.first != stamp.first)
    return std::unexpected(ErrorChain::msg(fmt::format("{} changed while it was added; nothing was added", quoted(path))));
  QM_TRY_VOID(pack.finish());

  const VersionRows rows{label,
                         source_name,
                         std::string(container.kind_label()),
                         container.dataset(),
                         namespaces_json(container),
                         quillmere_tools::utc_now(),
                         walk_json(container, walked),
                         stamp.first.size,
                         file_digest,
                         &walked,
                         &chunks,
                         &objects.fresh(),
                         pack.id(),
                         pack.size()};
  // EXTRA syncs the folder once the journal is deleted, the commit's last step: a power cut after
  // an add reported success cannot bring the journal back and roll the add back.
  if (auto r = st.db.exec("PRAGMA synchronous = EXTRA"); !r) return std::unexpected(index_error(st, std::move(r).error()));
  auto added = insert_version(st, container, rows);
  if (!added)
    return std::unexpected(std::move(added).error().context(fmt::format("Failed to add {} to the store's index {}",
                                                                        quoted(path), quoted(st.index_path()))));
  return added;
}

}  // namespace quillmere_store
