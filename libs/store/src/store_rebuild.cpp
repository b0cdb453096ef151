// Rebuilding a version: its skeleton written (its zeroed ranges left as holes, which the entries
// fill), then opened as a container of its kind (the layout is intact there), walked in the
// recorded order, and each entry's stored bytes written into the ranges the skeleton gives it. The
// result must have the recorded SHA-256. The objects are read unchecked, since that digest covers
// them; only a rebuild that fails is done again, checking each object, so that the error names
// the damaged one.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <future>

#include <fmt/format.h>

#include "quillmere_dat/byte_cursor.hpp"
#include <tbb/enumerable_thread_specific.h>

#include "quillmere_dat/entry_walk.hpp"
#include "quillmere_dat/pipeline.hpp"
#include "quillmere_dat/quoting.hpp"
#include "store_state.hpp"

namespace quillmere_store {

namespace fs = std::filesystem;
using quillmere_dat::IoError;
using quillmere_dat::quoted;

namespace {

ErrorChain write_failed(const IoError& err) { return ErrorChain::from_io(err).context("Failed to write the rebuilt file"); }

// Writes the parts of `bytes` (at `offset` of the file) that are not whole zero blocks; the file
// is already of its full length, so a block not written reads as zeros.
ChainResult<void> write_nonzero(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  constexpr std::size_t kBlock = 4096;
  const auto zero = [&](std::size_t at) {
    const auto block = bytes.subspan(at, std::min(kBlock, bytes.size() - at));
    return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
  };
  for (std::size_t at = 0; at < bytes.size();) {
    if (zero(at)) {
      at += kBlock;
      continue;
    }
    std::size_t end = at + kBlock;
    while (end < bytes.size() && !zero(end)) end += kBlock;
    end = std::min(end, bytes.size());
    if (auto w = quillmere_dat::utils::write_all_at(fd, bytes.subspan(at, end - at), static_cast<std::int64_t>(offset + at)); !w)
      return std::unexpected(write_failed(w.error()));
    at = end;
  }
  return {};
}

ChainResult<void> write_skeleton(Store::State& st, const VersionRecord& v, int fd, ObjectLookup& objects,
                                 const PackReader& packs, ObjectCodec& codec, ObjectCheck check) {
  if (::ftruncate(fd, static_cast<off_t>(v.file_size)) != 0) return std::unexpected(write_failed(IoError::from_errno(errno)));
  QM_TRY(auto chunks, st.db.prepare("SELECT seq, object FROM chunks WHERE version = ?1 ORDER BY seq"));
  chunks.bind(1, v.id);
  std::uint64_t written = 0, seq = 0;
  for (;;) {
    QM_TRY(const bool row, chunks.step());
    if (!row) break;
    QM_TRY(const auto at, chunks.integer(0, "a chunk's position"));
    QM_TRY(const auto id, chunks.integer(1, "a chunk's object"));
    // Every chunk but the last is whole, and together they are the file.
    if (static_cast<std::uint64_t>(at) != seq++ || written >= v.file_size)
      return std::unexpected(ErrorChain::msg(fmt::format("The store's index is damaged: chunk {} of {} is out of place",
                                                         at, v.label)));
    QM_TRY(const auto object, objects.get(id));
    const std::uint64_t want = std::min<std::uint64_t>(kChunkSize, v.file_size - written);
    if (object.raw_size != want)
      return std::unexpected(ErrorChain::msg(fmt::format(
          "The store's index is damaged: chunk {} of {} is object {} of {} bytes, not {}", at, v.label, id,
          object.raw_size, want)));
    QM_TRY(const auto chain, object_chain(objects, id));
    auto bytes = read_chain(packs, codec, chain, check);
    if (!bytes) return std::unexpected(std::move(bytes).error().context(fmt::format("Object {} is damaged", id)));
    QM_TRY_VOID(write_nonzero(fd, *bytes, written));
    written += bytes->size();
  }
  if (written != v.file_size)
    return std::unexpected(ErrorChain::msg(fmt::format(
        "The store's index is damaged: the chunks of {} hold {} of its {} bytes", v.label, written, v.file_size)));
  return {};
}

// One entry's object on its way into the file.
struct Placed {
  std::uint64_t seq = 0;
  std::uint32_t id = 0;
  std::vector<ObjectRecord> chain;
  std::vector<quillmere_dat::Extent> extents;
  // Runs of extents written as one: between two of them only the entry's own layout (a chain's
  // link, in the skeleton already), read back from the file and written again with them, so that
  // a chain of blocks side by side costs one write, not one per block.
  struct Run {
    std::size_t first = 0, count = 0;
    quillmere_dat::Extent span;
  };
  std::vector<Run> runs;
  ChainResult<std::vector<std::uint8_t>> bytes = std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> joined;  // the runs of more than one extent, one after another
};

// The runs of `extents`: a gap joins two extents when it is exactly the link `layout` names for
// the second, at most 4 MiB a run.
std::vector<Placed::Run> runs_of(std::span<const quillmere_dat::Extent> extents,
                                 std::span<const quillmere_dat::Extent> layout) {
  constexpr std::uint64_t kMaxRun = std::uint64_t{4} << 20;
  std::vector<Placed::Run> runs;
  for (std::size_t i = 0; i < extents.size(); ++i) {
    if (!runs.empty()) {
      auto& run = runs.back();
      const auto& before = extents[i - 1];
      const bool link = i < layout.size() && layout[i].offset == before.end() && layout[i].end() == extents[i].offset;
      if (link && extents[i].end() - run.span.offset <= kMaxRun) {
        ++run.count;
        run.span.length = static_cast<std::uint32_t>(extents[i].end() - run.span.offset);
        continue;
      }
    }
    runs.push_back({i, 1, extents[i]});
  }
  return runs;
}

// The entries' bytes, each into the ranges the skeleton gives it: the rows and the walk are
// stepped in order, the objects read on the pipeline's threads, and written in order.
ChainResult<void> write_entries(Store::State& st, const VersionRecord& v, int fd, ObjectLookup& objects,
                                const PackReader& packs, std::span<const quillmere_dat::ContainerKind> kinds,
                                ObjectCheck check, unsigned jobs) {
  const auto* kind = kind_labelled(kinds, v.kind);
  if (!kind)
    return std::unexpected(
        ErrorChain::msg(fmt::format("Version {} is of kind {}, which this dat-tool cannot rebuild", v.label, v.kind)));
  auto reopened = quillmere_dat::utils::File(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!reopened.is_open()) return std::unexpected(write_failed(IoError::from_errno(errno)));
  auto container = kind->open_file(std::move(reopened));
  if (!container)
    return std::unexpected(std::move(container).error().context(
        fmt::format("The skeleton of {} does not open as {}", v.label, v.kind)));
  auto walk = quillmere_dat::EntryWalk::open(**container, v.label, {.salvage = true});
  if (!walk) return std::unexpected(std::move(walk).error());

  QM_TRY(auto rows, st.db.prepare("SELECT seq, id, object FROM entries WHERE version = ?1 ORDER BY seq"));
  rows.bind(1, v.id);
  const auto mismatch = [&](std::uint64_t seq, std::string_view what) {
    return std::unexpected(ErrorChain::msg(
        fmt::format("The skeleton of {} does not list the recorded entries: at entry {}, {}", v.label, seq, what)));
  };
  std::uint64_t seq = 0;
  std::vector<quillmere_dat::Extent> layout;
  const quillmere_dat::utils::File view(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!view.is_open()) return std::unexpected(write_failed(IoError::from_errno(errno)));
  const auto produce = [&]() -> ChainResult<std::optional<Placed>> {
    for (;; ++seq) {
      QM_TRY(const bool row, rows.step());
      // The walk of the original stopped where it could not read on; so does this one.
      auto item = walk->next();
      const bool walked = item && *item;
      if (!row) {
        if (walked) return mismatch(seq, "it has more");
        return std::nullopt;
      }
      if (!walked) return mismatch(seq, item ? "it has no more" : item.error().message());
      QM_TRY(const auto at, rows.integer(0, "an entry's position"));
      QM_TRY(const auto id, rows.u32(1, "an entry's ID"));
      const auto& entry = (*item)->entry;
      if (static_cast<std::uint64_t>(at) != seq) return mismatch(seq, "the index skips a position");
      if (entry.id != id) return mismatch(seq, fmt::format("it has {:08X} where the store has {:08X}", entry.id, id));
      if (rows.is_null(2)) continue;  // its bytes are in the skeleton
      QM_TRY(const auto object_id, rows.integer(2, "an entry's object"));
      // Its ranges and the links between them (its bytes in the skeleton are zeros).
      layout.clear();
      auto extents = (*container)->read_stored(entry, {}, &layout);
      if (!extents) return std::unexpected(ErrorChain::from(extents.error()).context(fmt::format(
                        "The skeleton of {} does not place entry {:08X}", v.label, id)));
      Placed placed;
      placed.seq = seq;
      placed.id = id;
      placed.extents = std::move(*extents);
      placed.runs = runs_of(placed.extents, layout);
      auto chain = object_chain(objects, object_id);
      if (!chain) return std::unexpected(std::move(chain).error().context(fmt::format("Object {} is damaged", object_id)));
      placed.chain = std::move(*chain);
      ++seq;
      return placed;
    }
  };
  tbb::enumerable_thread_specific<ObjectCodec> codecs;
  return quillmere_dat::run_ordered<Placed>(
      {std::max(jobs, 1u)}, produce,
      // A delta's read holds its base beside it, and the runs a copy of it.
      [](const Placed& p) { return p.chain.front().raw_size * (std::min<std::uint64_t>(p.chain.size(), 2) + 1); },
      [&](Placed& p) {
        p.bytes = read_chain(packs, codecs.local(), p.chain, check);
        if (!p.bytes) return;
        std::uint64_t total = 0, joined = 0;
        for (const auto& e : p.extents) total += e.length;
        if (total != p.bytes->size()) return;  // told when it is written
        for (const auto& r : p.runs)
          if (r.count > 1) joined += r.span.length;
        p.joined.resize(static_cast<std::size_t>(joined));
        // Each joined run: the skeleton's bytes (its links), the object's over its extents.
        std::size_t at = 0, from = 0;
        for (const auto& r : p.runs) {
          if (r.count == 1) {
            from += p.extents[r.first].length;
            continue;
          }
          const auto run = std::span(p.joined).subspan(at, r.span.length);
          if (auto got = quillmere_dat::utils::read_exact_at_compat(view, run, r.span.offset); !got) {
            p.bytes = std::unexpected(ErrorChain::from_io(got.error()).context("Failed to read the rebuilt file back"));
            return;
          }
          for (std::size_t k = r.first; k < r.first + r.count; ++k) {
            const auto& e = p.extents[k];
            std::copy_n(p.bytes->begin() + static_cast<std::ptrdiff_t>(from), e.length,
                        run.begin() + static_cast<std::ptrdiff_t>(e.offset - r.span.offset));
            from += e.length;
          }
          at += r.span.length;
        }
      },
      [&](Placed& p) -> ChainResult<void> {
        const auto object_id = p.chain.front().id;
        if (!p.bytes) return std::unexpected(std::move(p.bytes).error().context(fmt::format("Object {} is damaged", object_id)));
        const auto& bytes = *p.bytes;
        std::uint64_t total = 0;
        for (const auto& e : p.extents) total += e.length;
        if (total != bytes.size())
          return mismatch(p.seq, fmt::format("entry {:08X} has room for {} bytes, its object holds {}", p.id, total,
                                             bytes.size()));
        std::size_t from = 0, at = 0;
        for (const auto& r : p.runs) {
          std::span<const std::uint8_t> piece;
          if (r.count == 1) {
            piece = std::span<const std::uint8_t>(bytes).subspan(from, r.span.length);
            from += r.span.length;
          } else {
            piece = std::span<const std::uint8_t>(p.joined).subspan(at, r.span.length);
            at += r.span.length;
            for (std::size_t k = r.first; k < r.first + r.count; ++k) from += p.extents[k].length;
          }
          if (auto w = quillmere_dat::utils::write_all_at(fd, piece, static_cast<std::int64_t>(r.span.offset)); !w)
            return std::unexpected(write_failed(w.error()));
        }
        // Its memory goes back now, not when the pipeline lets the item go.
        p.bytes = std::vector<std::uint8_t>{};
        p.joined = {};
        return {};
      });
}

// The rebuilt file read back and hashed. Each piece is read on a thread of its own while this one
// hashes the piece before, so the two overlap rather than follow each other.
ChainResult<void> check_digest(const VersionRecord& v, int fd) {
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  quillmere_dat::Sha256 hasher;
  const quillmere_dat::utils::File view(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!view.is_open()) return std::unexpected(write_failed(IoError::from_errno(errno)));
  auto len = quillmere_dat::utils::len_compat(view);
  if (!len) return std::unexpected(write_failed(len.error()));
  if (*len != v.file_size)
    return std::unexpected(ErrorChain::msg(fmt::format("The rebuilt file has {} bytes, not the recorded {}", *len, v.file_size)));
  const auto read_piece = [&](std::vector<std::uint8_t>& buf, std::uint64_t at) {
    buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, *len - at)));
    return quillmere_dat::utils::read_exact_at_compat(view, buf, at);
  };
  std::vector<std::uint8_t> current, next;
  if (auto r = read_piece(current, 0); !r)
    return std::unexpected(ErrorChain::from_io(r.error()).context("Failed to read the rebuilt file back"));
  for (std::uint64_t at = 0; at < *len;) {
    const std::uint64_t following = at + current.size();
    std::future<std::expected<void, IoError>> ahead;
    if (following < *len) ahead = quillmere_dat::async_or_deferred(read_piece, std::ref(next), following);
    hasher.update(current);
    if (ahead.valid()) {
      if (auto r = ahead.get(); !r)
        return std::unexpected(ErrorChain::from_io(r.error()).context("Failed to read the rebuilt file back"));
    }
    std::swap(current, next);
    at = following;
  }
  auto digest = hasher.finish();
  if (!digest) return std::unexpected(ErrorChain::from(digest.error()));
  if (*digest != v.sha256)
    return std::unexpected(ErrorChain::msg(fmt::format("The rebuilt file has the SHA-256 {}, not the recorded {}",
                                                       quillmere_dat::to_hex(*digest), quillmere_dat::to_hex(v.sha256))));
  return {};
}

}  // namespace

const quillmere_dat::ContainerKind* kind_labelled(std::span<const quillmere_dat::ContainerKind> kinds,
                                                  std::string_view label) {
  for (const auto& k : kinds)
    if (k.label == label && k.open_file) return &k;
  return nullptr;
}

ChainResult<void> rebuild(Store::State& st, const VersionRecord& v, int fd,
                          std::span<const quillmere_dat::ContainerKind> kinds, unsigned jobs) {
  QM_TRY(auto objects, ObjectLookup::prepare(st.db));
  const PackReader packs(st.packs_path());
  const auto once = [&](ObjectCheck check) -> ChainResult<void> {
    ObjectCodec codec;
    QM_TRY_VOID(write_skeleton(st, v, fd, objects, packs, codec, check));
    QM_TRY_VOID(write_entries(st, v, fd, objects, packs, kinds, check, jobs));
    return check_digest(v, fd);
  };
  auto fast = once(ObjectCheck::Skip);
  if (fast) return fast;
  // Again from nothing, each object checked, so that the error names what is damaged.
  if (::ftruncate(fd, 0) != 0) return std::unexpected(write_failed(IoError::from_errno(errno)));
  return once(ObjectCheck::Digest);
}

ChainResult<VersionRecord> Store::checkout(std::string_view label, const fs::path& target,
                                           const CheckoutOptions& options) const {
  auto& st = *state_;
  QM_TRY(const auto v, find_version(st, label));
  // The store's files are its input: nothing is written among them.
  const fs::path landing = quillmere_tools::resolve_output(target);
  const fs::path folder = landing.has_parent_path() ? landing.parent_path() : fs::path(".");
  if (quillmere_tools::same_file(folder, st.folder) || quillmere_tools::same_file(folder, st.packs_path()))
    return std::unexpected(
        ErrorChain::msg(fmt::format("Output {} is inside the store {}", quoted(target), quoted(st.folder))));
  auto rules = options.rules;
  rules.reads_back = true;
  auto file = quillmere_tools::PendingFile::create(target, rules);
  const auto failed = [&](const IoError& err) {
    return std::unexpected(ErrorChain::from_io(err).context(fmt::format("Failed to write {}", quoted(target))));
  };
  if (!file) return failed(file.error());
  auto out = file->writer_file();
  if (!out) return failed(out.error());
  if (auto r = rebuild(st, v, out->fd(), options.kinds, quillmere_dat::default_jobs()); !r)
    return std::unexpected(std::move(r).error().context(
        fmt::format("Cannot rebuild {} from store {}", v.label, quoted(st.folder))));
  if (auto c = file->commit(); !c) return failed(c.error());
  return v;
}

}  // namespace quillmere_store
