// STORE@LABEL: the store's version rebuilt into an unnamed temporary file and opened as its kind.
#include "quillmere_store/version_container.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "quillmere_dat/entry_walk.hpp"
#include "quillmere_dat/quoting.hpp"
#include "store_state.hpp"

namespace quillmere_store {

namespace fs = std::filesystem;
using quillmere_dat::Container;
using quillmere_dat::ContainerKind;
using quillmere_dat::DatResult;
using quillmere_dat::Entry;
using quillmere_dat::KnownPayload;
using quillmere_dat::Namespace;
using quillmere_dat::NamespaceGroup;
using quillmere_dat::quoted;

namespace {

// `stat` follows symbolic links, so a link to a regular store.sqlite also counts.
bool is_store_folder(const fs::path& folder) {
  struct stat st {};
  return ::stat((folder / "store.sqlite").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Falls back to /tmp when the system cannot name a temporary folder.
fs::path scratch_folder() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

// The path splits into a store folder and a label; the version is rebuilt with the standard kinds
// on the default number of jobs.
ChainResult<std::unique_ptr<const Container>> open_version_path(const fs::path& path) {
  const auto at = version_path(path);
  if (!at) return std::unexpected(ErrorChain::msg(fmt::format("{} names no store's version", quoted(path))));
  QM_TRY(const auto store, Store::open(at->store));
  return store.open_version(at->label, scratch_folder(), quillmere_dat::standard_container_kinds(),
                            quillmere_dat::default_jobs());
}

bool names_version(const fs::path& path) { return version_path(path).has_value(); }

// What the index recorded of a version whose add walked it whole: the walk's entries in order
// (each Entry's offset is its position in the walk) with their payloads.
struct RecordedWalk {
  std::uint64_t entry_count = 0;
  bool namespaced = false;
  std::vector<NamespaceGroup> groups;
  // Filled only after the last row is read, from the groups' counts.
  std::vector<std::uint64_t> group_start;  // into entries, per group
  std::vector<Entry> entries;
  std::vector<KnownPayload> payloads;
};

// The version's recorded walk; none when it has none (added whole before the index kept it, or
// its add met a damaged record) or its rows do not agree with it, so the file is read instead.
ChainResult<std::optional<RecordedWalk>> recorded_walk(Store::State& st, std::int64_t version) {
  // An index made before these columns has no walk, so the version is read from its rebuilt file.
  QM_TRY(const bool columns, has_walk_columns(st.db));
  if (!columns) return std::nullopt;

  RecordedWalk w;
  {
    // json_valid keeps a malformed walk from failing the query. A missing, null or invalid walk
    // gives no row or null facts, and so no recorded walk.
    QM_TRY(auto facts, st.db.prepare("SELECT json_extract(walk, '$.entry_count'), json_extract(walk, '$.namespaced') "
                                     "FROM versions WHERE id = ?1 AND walk IS NOT NULL AND json_valid(walk)"));
    facts.bind(1, version);
    QM_TRY(const bool row, facts.step());
    if (!row || facts.is_null(0) || facts.is_null(1)) return std::nullopt;
    QM_TRY(w.entry_count, facts.integer(0, "a version's entry count"));
    // The namespacing must read as 0 or 1.
    QM_TRY(const auto namespaced, facts.integer(1, "a version's namespacing", 0, 1));
    w.namespaced = namespaced != 0;
  }
  {
    // Each element of $.groups is an array of a label and an entry count; ordering by key keeps
    // the array's order. A null label is a group without a namespace.
    QM_TRY(auto groups, st.db.prepare("SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM versions, "
                                      "json_each(versions.walk, '$.groups') WHERE versions.id = ?1 ORDER BY key"));
    groups.bind(1, version);
    for (;;) {
      QM_TRY(const bool row, groups.step());
      if (!row) break;
      NamespaceGroup g;
      if (!groups.is_null(0)) {
        QM_TRY(const auto label, groups.text(0, "a namespace's label"));
        auto ns = quillmere_dat::archive::ResourceNamespace::create(label);
        // A label the namespace type does not accept means the walk cannot be used as it stands.
        if (!ns) return std::nullopt;
        g.ns = std::move(*ns);
      }
      QM_TRY(g.entries, groups.integer(1, "a namespace's entry count"));
      w.group_start.push_back(0);
      w.groups.push_back(std::move(g));
    }
  }
  QM_TRY(auto rows, st.db.prepare("SELECT namespace, id, type, size, stored_size, flags, payload_sha256, payload_size "
                                  "FROM entries WHERE version = ?1 ORDER BY seq"));
  rows.bind(1, version);
  std::uint32_t group = 0;
  std::uint64_t in_group = 0;
  for (;;) {
    QM_TRY(const bool row, rows.step());
    if (!row) break;
    // Moves past every full group, including empty ones. For counts {2,0,3}, the third row finds
    // group 0 full at 2, steps into group 1, finds it full at 0, and starts group 2 at entry 2.
    while (group < w.groups.size() && in_group == w.groups[group].entries) {
      ++group;
      in_group = 0;
      if (group < w.groups.size()) w.group_start[group] = w.entries.size();
    }
    // A row beyond the last group's count, or one with no recorded payload digest or size, makes
    // the walk unusable.
    if (group == w.groups.size() || rows.is_null(6) || rows.is_null(7)) return std::nullopt;
    const auto& ns = w.groups[group].ns;
    // An entry's namespace must be null exactly when its group has none, and must otherwise match
    // the group's label.
    if (rows.is_null(0) != !ns) return std::nullopt;
    if (ns) {
      QM_TRY(const auto label, rows.text(0, "an entry's namespace"));
      if (label != ns->as_str()) return std::nullopt;
    }
    Entry e;
    // The offset is the entry's position in the whole walk. Payload lookups and real_entry index
    // by it.
    e.offset = w.entries.size();
    e.group = group;
    QM_TRY(e.id, rows.u32(1, "an entry's ID"));
    QM_TRY(e.type, rows.u32(2, "an entry's type"));
    QM_TRY(e.size, rows.u32(3, "an entry's size"));
    QM_TRY(e.stored_size, rows.u32(4, "an entry's stored size"));
    QM_TRY(e.flags, rows.u32(5, "an entry's flags"));
    KnownPayload p;
    QM_TRY(p.sha256, rows.digest(6, "an entry's payload SHA-256"));
    QM_TRY(p.size, rows.integer(7, "an entry's payload size"));
    w.entries.push_back(e);
    w.payloads.push_back(p);
    ++in_group;
  }
  // Every group filled exactly, empty ones after the last entry included.
  std::uint64_t total = 0;
  for (const auto& g : w.groups) total += g.entries;
  if (total != w.entries.size()) return std::nullopt;
  // Starts are rebuilt from the counts, because groups after the last entry were never reached
  // above. For counts {3,0}, group 1 would otherwise keep start 0 instead of 3.
  for (std::size_t g = 1; g < w.groups.size(); ++g) w.group_start[g] = w.group_start[g - 1] + w.groups[g - 1].entries;
  return w;
}

// A version whose walk the index recorded: walked and compared from those rows, and rebuilt
// (once, by the first thread to need more) only for what they do not hold. Shared by threads
// as every Container is.
class RecordedVersion final : public Container {
 public:
  // `kinds` is kept as a span and not copied, so its storage must outlive this object.
  RecordedVersion(Store store, VersionRecord version, RecordedWalk walk, fs::path scratch,
                  std::span<const ContainerKind> kinds)
      : store_(std::move(store)),
        version_(std::move(version)),
        walk_(std::move(walk)),
        scratch_(std::move(scratch)),
        kinds_(kinds) {}

  std::string_view kind_label() const override { return version_.kind; }
  const quillmere_dat::utils::File* file() const override {
    const auto* r = real();
    return r ? r->file() : nullptr;
  }
  // Counts and groups come from the recorded walk; answering them needs no rebuild.
  std::uint64_t entry_count() const override { return walk_.entry_count; }
  const std::vector<NamespaceGroup>& namespaces() const override { return walk_.groups; }
  bool namespaced() const override { return walk_.namespaced; }
  // Served from the recorded walk without a rebuild. The count is clamped to what the group has
  // left: for a group of 5 entries, first 3 and count 10, it returns entries 3 and 4 of the group.
  void read_entries(std::uint32_t group, std::uint64_t first, std::uint32_t count,
                    quillmere_dat::EntryBlock& block) const override {
    block.clear();
    if (group >= walk_.groups.size() || first >= walk_.groups[group].entries) return;
    const auto from = walk_.group_start[group] + first;
    const auto n = std::min<std::uint64_t>(count, walk_.groups[group].entries - first);
    block.entries.assign(walk_.entries.begin() + static_cast<std::ptrdiff_t>(from),
                         walk_.entries.begin() + static_cast<std::ptrdiff_t>(from + n));
  }
  // The rebuilt container finds the entry, and its (group, offset) is mapped back to the recorded
  // entry. Callers therefore always hold walk entries, whose offset is their walk position.
  DatResult<Entry> find(Namespace ns, std::uint32_t id) const override {
    const auto* r = real();
    if (!r) return std::unexpected(rebuild_failure());
    auto found = r->find(ns, id);
    if (!found) return found;
    const auto at = by_place_.find({found->group, found->offset});
    if (at == by_place_.end()) return std::unexpected(quillmere_dat::DatError::not_found(id));
    return walk_.entries[at->second];
  }
  DatResult<std::vector<std::uint8_t>> read_payload(const Entry& entry,
                                                    quillmere_dat::archive::Decompressor* ctx) const override {
    // The walk entry is swapped for the rebuilt entry at the same walk position before the call is
    // passed on.
    QM_TRY(const auto& e, real_entry(entry));
    return real()->read_payload(e, ctx);
  }
  DatResult<void> read_payload_to(const Entry& entry, const quillmere_dat::PayloadSink& sink,
                                  quillmere_dat::archive::Decompressor* ctx) const override {
    QM_TRY(const auto& e, real_entry(entry));
    return real()->read_payload_to(e, sink, ctx);
  }
  // Answered from the recorded payload size; no rebuild is needed.
  DatResult<std::uint64_t> payload_size(const Entry& entry) const override {
    if (entry.offset < walk_.payloads.size()) return walk_.payloads[entry.offset].size;
    return std::unexpected(quillmere_dat::DatError::not_found(entry.id));
  }
  DatResult<std::vector<std::uint8_t>> payload_head(const Entry& entry, std::size_t n,
                                                    quillmere_dat::archive::Decompressor* ctx) const override {
    QM_TRY(const auto& e, real_entry(entry));
    return real()->payload_head(e, n, ctx);
  }
  // Estimated from recorded sizes alone, so costing a walk never triggers a rebuild. An entry
  // outside the walk costs only its stored size.
  std::uint64_t read_cost(const Entry& entry) const override {
    const std::uint64_t payload = entry.offset < walk_.payloads.size() ? walk_.payloads[entry.offset].size : 0;
    return std::uint64_t{entry.stored_size} + payload;
  }
  std::optional<KnownPayload> known_payload(const Entry& entry) const override {
    if (entry.offset < walk_.payloads.size()) return walk_.payloads[entry.offset];
    return std::nullopt;
  }
  DatResult<std::vector<quillmere_dat::Extent>> stored_extents(const Entry& entry) const override {
    QM_TRY(const auto& e, real_entry(entry));
    return real()->stored_extents(e);
  }
  DatResult<void> layout_extents(const quillmere_dat::ExtentSink& sink) const override {
    const auto* r = real();
    if (!r) return std::unexpected(rebuild_failure());
    return r->layout_extents(sink);
  }
  std::string dataset() const override { return version_.dataset; }
  // When the rebuild failed or the entry is outside the walk, these answer false, empty facts,
  // nothing, or no lines rather than an error.
  bool compressed(const Entry& entry) const override {
    const auto e = real_entry(entry);
    return e && real()->compressed(*e);
  }
  quillmere_dat::EntryFacts facts(const Entry& entry) const override {
    const auto e = real_entry(entry);
    return e ? real()->facts(*e) : quillmere_dat::EntryFacts{};
  }
  void list_line(const Entry& entry, std::string& out) const override {
    if (const auto e = real_entry(entry)) real()->list_line(*e, out);
  }
  std::vector<std::string> info_lines(const Entry& entry) const override {
    const auto e = real_entry(entry);
    return e ? real()->info_lines(*e) : std::vector<std::string>{};
  }

 private:
  // The version rebuilt and opened as its kind, its entries matched to the recorded walk's; null
  // when that failed (rebuild_failure() says why).
  const Container* real() const {
    // Only the first caller rebuilds; the others wait on the flag. A failure is remembered, and
    // every later call returns null with the same message, without trying again.
    std::call_once(once_, [&] {
      auto opened = store_.open_version(version_.label, scratch_, kinds_);
      if (!opened) {
        // One message for every later question: the failure with its causes, as one line.
        for (const auto& part : opened.error().chain) failure_ += (failure_.empty() ? "" : ": ") + part;
        return;
      }
      std::vector<Entry> entries;
      quillmere_dat::EntryBlock block;
      // The rebuilt file is walked in blocks. A group's walk stops at an error or an empty block,
      // which can leave fewer entries than the count and so fail the comparison below.
      for (std::uint32_t g = 0; g < (*opened)->namespaces().size(); ++g)
        for (std::uint64_t first = 0; first < (*opened)->namespaces()[g].entries; first += block.entries.size()) {
          (*opened)->read_entries(g, first, quillmere_dat::kWalkBlockEntries, block);
          entries.insert(entries.end(), block.entries.begin(), block.entries.end());
          if (block.error || block.entries.empty()) break;
        }
      // Only the entry counts are compared here. Entries are then paired by position, so the i-th
      // rebuilt entry stands for walk entry i.
      if (entries.size() != walk_.entries.size()) {
        failure_ = fmt::format("Version {} of store {} does not walk as its index records it", version_.label,
                               quoted(store_.folder()));
        return;
      }
      // try_emplace keeps the first position when two rebuilt entries share a (group, offset).
      for (std::size_t i = 0; i < entries.size(); ++i) by_place_.try_emplace({entries[i].group, entries[i].offset}, i);
      real_entries_ = std::move(entries);
      // real_ is set last, so a null real_ after call_once means the rebuild failed and failure_
      // is filled.
      real_ = std::move(*opened);
    });
    return real_.get();
  }
  quillmere_dat::DatError rebuild_failure() const { return quillmere_dat::DatError::other(failure_); }
  // The walk entry's offset indexes the rebuilt entries, which are kept in the same order as the
  // recorded walk.
  DatResult<Entry> real_entry(const Entry& entry) const {
    if (!real()) return std::unexpected(rebuild_failure());
    if (entry.offset >= real_entries_.size()) return std::unexpected(quillmere_dat::DatError::not_found(entry.id));
    return real_entries_[entry.offset];
  }

  Store store_;
  VersionRecord version_;
  RecordedWalk walk_;
  fs::path scratch_;
  std::span<const ContainerKind> kinds_;
  // These fields are filled lazily from const methods, once, under once_.
  mutable std::once_flag once_;
  mutable std::unique_ptr<const Container> real_;
  mutable std::vector<Entry> real_entries_;  // by position in the walk
  mutable std::map<std::pair<std::uint32_t, std::uint64_t>, std::size_t> by_place_;  // (group, offset) to position
  mutable std::string failure_;
};

ChainResult<std::unique_ptr<const Container>> open_recorded_path(const fs::path& path) {
  const auto at = version_path(path);
  if (!at) return std::unexpected(ErrorChain::msg(fmt::format("{} names no store's version", quoted(path))));
  QM_TRY(auto store, Store::open(at->store));
  return Store::open_recorded(std::move(store), at->label, scratch_folder());
}

}  // namespace

// Tries the last '@' first, then earlier ones, and the first prefix that holds a store wins. With
// "a@b/s@v1", "a@b/s" is tried with label "v1", then "a" with label "b/s@v1". A leading '@' never
// splits.
std::optional<VersionPath> version_path(const fs::path& path) {
  const std::string& text = path.native();
  for (auto at = text.rfind('@'); at != std::string::npos && at > 0; at = text.rfind('@', at - 1)) {
    const fs::path folder = text.substr(0, at);
    if (is_store_folder(folder)) return VersionPath{folder, text.substr(at + 1)};
  }
  return std::nullopt;
}

// The index's side files and the lock are listed whether or not they exist. A packs folder that
// cannot be listed adds nothing.
std::vector<fs::path> store_files(const fs::path& store) {
  std::vector<fs::path> files{store / "store.sqlite", store / "store.sqlite-journal", store / "store.sqlite-wal",
                              store / "lock"};
  std::error_code ec;
  for (fs::directory_iterator it(store / "packs", ec), end; !ec && it != end; it.increment(ec))
    files.push_back(it->path());
  return files;
}

// The standard kinds plus one kind for store versions, which has no extension and recognises paths
// through names_version. The list is built once, on first use.
std::span<const ContainerKind> container_kinds() {
  static const std::vector<ContainerKind> kinds = [] {
    const auto standard = quillmere_dat::standard_container_kinds();
    std::vector<ContainerKind> all(standard.begin(), standard.end());
    all.push_back({.extension = "", .open = open_version_path, .names = names_version, .open_recorded = open_recorded_path});
    return all;
  }();
  return kinds;
}

ChainResult<std::unique_ptr<const Container>> Store::open_version(std::string_view label, const fs::path& scratch,
                                                                   std::span<const ContainerKind> kinds,
                                                                   unsigned jobs) const {
  auto& st = *state_;
  QM_TRY(const auto v, find_version(st, label));
  // Rebuilding into a scratch file lets the result be opened as its kind like any other file.
  auto file = quillmere_tools::scratch_file(scratch);
  if (!file)
    return std::unexpected(ErrorChain::from_io(file.error())
                               .context(fmt::format("Cannot make room in {} to rebuild {}", quoted(scratch), v.label)));
  if (auto r = rebuild(st, v, file->fd(), kinds, jobs); !r)
    return std::unexpected(
        std::move(r).error().context(fmt::format("Cannot rebuild {} from store {}", v.label, quoted(st.folder))));
  // The rebuild opened its skeleton as this kind already.
  auto container = kind_labelled(kinds, v.kind)->open_file(std::move(*file));
  if (!container)
    return std::unexpected(std::move(container).error().context(
        fmt::format("Version {} of store {} does not open as {}", v.label, quoted(st.folder), v.kind)));
  return container;
}

// `store` is moved into the RecordedVersion, which keeps it open for a later rebuild. A failure
// reading the walk is wrapped as an index error. A version with no usable walk is rebuilt and
// opened at once.
ChainResult<std::unique_ptr<const Container>> Store::open_recorded(Store store, std::string_view label,
                                                                    const fs::path& scratch,
                                                                    std::span<const ContainerKind> kinds) {
  auto& st = *store.state_;
  QM_TRY(auto v, find_version(st, label));
  auto walk = recorded_walk(st, v.id);
  if (!walk) return std::unexpected(index_error(st, std::move(walk).error()));
  if (!*walk) return store.open_version(label, scratch, kinds);
  return std::unique_ptr<const Container>(
      std::make_unique<RecordedVersion>(std::move(store), std::move(v), std::move(**walk), scratch, kinds));
}

}  // namespace quillmere_store
