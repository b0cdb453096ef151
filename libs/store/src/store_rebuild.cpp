// Rebuilding a version: its skeleton written whole, then opened as a container of its kind (the
// layout is intact there), walked in the recorded order, and each entry's stored bytes written
// into the ranges the skeleton gives it. The result must have the recorded SHA-256.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "quillmere_dat/byte_cursor.hpp"
#include "quillmere_dat/entry_walk.hpp"
#include "quillmere_dat/quoting.hpp"
#include "store_state.hpp"

namespace quillmere_store {

namespace fs = std::filesystem;
using quillmere_dat::IoError;
using quillmere_dat::quoted;

namespace {

ErrorChain write_failed(const IoError& err) { return ErrorChain::from_io(err).context("Failed to write the rebuilt file"); }

ChainResult<void> write_skeleton(Store::State& st, const VersionRecord& v, int fd, ObjectLookup& objects,
                                 const PackReader& packs, ObjectCodec& codec) {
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
    auto bytes = packs.read(object, codec);
    if (!bytes) return std::unexpected(std::move(bytes).error().context(fmt::format("Object {} is damaged", id)));
    if (auto w = quillmere_dat::utils::write_all(fd, *bytes); !w) return std::unexpected(write_failed(w.error()));
    written += bytes->size();
  }
  if (written != v.file_size)
    return std::unexpected(ErrorChain::msg(fmt::format(
        "The store's index is damaged: the chunks of {} hold {} of its {} bytes", v.label, written, v.file_size)));
  return {};
}

// The entries' bytes, each into the ranges the skeleton gives it.
ChainResult<void> write_entries(Store::State& st, const VersionRecord& v, int fd, ObjectLookup& objects,
                                const PackReader& packs, ObjectCodec& codec,
                                std::span<const quillmere_dat::ContainerKind> kinds) {
  const quillmere_dat::ContainerKind* kind = nullptr;
  for (const auto& k : kinds)
    if (k.label == v.kind && k.open_file) kind = &k;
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
  for (;; ++seq) {
    QM_TRY(const bool row, rows.step());
    // The walk of the original stopped where it could not read on; so does this one.
    auto item = walk->next();
    const bool walked = item && *item;
    if (!row) {
      if (walked) return mismatch(seq, "it has more");
      return {};
    }
    if (!walked) return mismatch(seq, item ? "it has no more" : item.error().message());
    QM_TRY(const auto at, rows.integer(0, "an entry's position"));
    QM_TRY(const auto id, rows.u32(1, "an entry's ID"));
    const auto& entry = (*item)->entry;
    if (static_cast<std::uint64_t>(at) != seq) return mismatch(seq, "the index skips a position");
    if (entry.id != id) return mismatch(seq, fmt::format("it has {:08X} where the store has {:08X}", entry.id, id));
    if (rows.is_null(2)) continue;  // its bytes are in the skeleton
    QM_TRY(const auto object_id, rows.integer(2, "an entry's object"));
    auto extents = (*container)->stored_extents(entry);
    if (!extents) return std::unexpected(ErrorChain::from(extents.error()).context(fmt::format(
                      "The skeleton of {} does not place entry {:08X}", v.label, id)));
    QM_TRY(const auto object, objects.get(object_id));
    auto bytes = packs.read(object, codec);
    if (!bytes) return std::unexpected(std::move(bytes).error().context(fmt::format("Object {} is damaged", object_id)));
    std::uint64_t total = 0;
    for (const auto& e : *extents) total += e.length;
    if (total != bytes->size())
      return mismatch(seq, fmt::format("entry {:08X} has room for {} bytes, its object holds {}", id, total, bytes->size()));
    std::size_t from = 0;
    for (const auto& e : *extents) {
      auto piece = std::span<const std::uint8_t>(*bytes).subspan(from, e.length);
      if (auto w = quillmere_dat::utils::write_all_at(fd, piece, static_cast<std::int64_t>(e.offset)); !w)
        return std::unexpected(write_failed(w.error()));
      from += e.length;
    }
  }
}

ChainResult<void> check_digest(const VersionRecord& v, int fd) {
  quillmere_dat::Sha256 hasher;
  const quillmere_dat::utils::File view(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!view.is_open()) return std::unexpected(write_failed(IoError::from_errno(errno)));
  auto len = quillmere_dat::utils::len_compat(view);
  if (!len) return std::unexpected(write_failed(len.error()));
  if (*len != v.file_size)
    return std::unexpected(ErrorChain::msg(fmt::format("The rebuilt file has {} bytes, not the recorded {}", *len, v.file_size)));
  std::vector<std::uint8_t> buf(kChunkSize);
  for (std::uint64_t at = 0; at < *len;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), *len - at));
    if (auto r = quillmere_dat::utils::read_exact_at_compat(view, std::span(buf).first(n), at); !r)
      return std::unexpected(ErrorChain::from_io(r.error()).context("Failed to read the rebuilt file back"));
    hasher.update(std::span(buf).first(n));
    at += n;
  }
  auto digest = hasher.finish();
  if (!digest) return std::unexpected(ErrorChain::from(digest.error()));
  if (*digest != v.sha256)
    return std::unexpected(ErrorChain::msg(fmt::format("The rebuilt file has the SHA-256 {}, not the recorded {}",
                                                       quillmere_dat::to_hex(*digest), quillmere_dat::to_hex(v.sha256))));
  return {};
}

}  // namespace

ChainResult<void> rebuild(Store::State& st, const VersionRecord& v, int fd,
                          std::span<const quillmere_dat::ContainerKind> kinds) {
  QM_TRY(auto objects, ObjectLookup::prepare(st.db));
  const PackReader packs(st.packs_path());
  ObjectCodec codec;
  QM_TRY_VOID(write_skeleton(st, v, fd, objects, packs, codec));
  QM_TRY_VOID(write_entries(st, v, fd, objects, packs, codec, kinds));
  return check_digest(v, fd);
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
  if (auto r = rebuild(st, v, out->fd(), options.kinds); !r)
    return std::unexpected(std::move(r).error().context(
        fmt::format("Cannot rebuild {} from store {}", v.label, quoted(st.folder))));
  if (auto c = file->commit(); !c) return failed(c.error());
  return v;
}

}  // namespace quillmere_store
