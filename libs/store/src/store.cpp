/*
 * Creates, opens and queries a store folder: its SQLite index store.sqlite, its packs folder and
 * its lock file. init makes the index under a temporary name and names it only once whole; open
 * checks the recorded format version. Rows become records through version_of and object_of, which
 * refuse values out of range or out of shape. object_chain follows an object's delta bases down to
 * a whole object, and read_chain decodes back up over each one. history finds, for one entry ID,
 * where it stands in each version of each dataset and reduces that to steps where it was added,
 * removed or changed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "quillmere_dat/byte_cursor.hpp"
#include "quillmere_dat/quoting.hpp"
#include "store_state.hpp"

namespace quillmere_store {

namespace fs = std::filesystem;
using quillmere_dat::quoted;

namespace {

// docs/store.md describes every table and column.
constexpr const char* kSchema = R"(
CREATE TABLE meta(key TEXT PRIMARY KEY, value NOT NULL);
CREATE TABLE packs(id INTEGER PRIMARY KEY, size INTEGER NOT NULL);
CREATE TABLE versions(
  id INTEGER PRIMARY KEY,
  label TEXT NOT NULL UNIQUE,
  source_name TEXT NOT NULL,
  kind TEXT NOT NULL,
  dataset TEXT NOT NULL,
  namespaces TEXT NOT NULL,
  entries INTEGER NOT NULL,
  file_size INTEGER NOT NULL,
  sha256 BLOB NOT NULL,
  added INTEGER NOT NULL,
  removed INTEGER NOT NULL,
  changed INTEGER NOT NULL,
  new_entries INTEGER NOT NULL,
  new_bytes INTEGER NOT NULL,
  added_at TEXT NOT NULL,
  walk TEXT);
CREATE INDEX versions_by_dataset ON versions(dataset, id);
CREATE TABLE objects(
  id INTEGER PRIMARY KEY,
  sha256 BLOB NOT NULL UNIQUE,
  raw_size INTEGER NOT NULL,
  pack INTEGER NOT NULL REFERENCES packs(id),
  offset INTEGER NOT NULL,
  length INTEGER NOT NULL,
  encoding TEXT NOT NULL,
  base INTEGER REFERENCES objects(id));
CREATE TABLE chunks(
  version INTEGER NOT NULL REFERENCES versions(id),
  seq INTEGER NOT NULL,
  object INTEGER NOT NULL REFERENCES objects(id),
  PRIMARY KEY(version, seq)) WITHOUT ROWID;
CREATE TABLE entries(
  version INTEGER NOT NULL REFERENCES versions(id),
  seq INTEGER NOT NULL,
  namespace TEXT,
  id INTEGER NOT NULL,
  type INTEGER NOT NULL,
  size INTEGER NOT NULL,
  stored_size INTEGER NOT NULL,
  flags INTEGER NOT NULL,
  object INTEGER REFERENCES objects(id),
  payload_sha256 BLOB,
  payload_size INTEGER,
  PRIMARY KEY(version, seq)) WITHOUT ROWID;
CREATE INDEX entries_by_id ON entries(namespace, id, version);
)";

// The I/O error as the cause, `message` as the context above it.
ErrorChain io_failure(const quillmere_dat::IoError& err, std::string message) {
  return ErrorChain::from_io(err).context(std::move(message));
}

// Whether `folder` holds nothing at all; an error when it cannot be listed.
ChainResult<bool> is_empty_folder(const fs::path& folder) {
  // The non-throwing form: a folder that cannot be listed gives an error code, not an exception.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(io_failure(quillmere_dat::IoError::from_errno(ec.value()),
                                            fmt::format("Cannot create a store in {}", quoted(folder))));
  // An iterator equal to the end iterator at once means the folder has no entries.
  return it == fs::directory_iterator();
}

}  // namespace

// Every index failure a query meets is reported under this one context naming the index file.
ErrorChain index_error(const Store::State& state, ErrorChain cause) {
  return std::move(cause).context(fmt::format("The store's index {} cannot be read", quoted(state.index_path())));
}

Store::Store(std::unique_ptr<State> state) : state_(std::move(state)) {}
Store::Store(Store&& other) noexcept = default;
Store::~Store() = default;

const fs::path& Store::folder() const { return state_->folder; }

// A folder that exists must be a directory, not a store yet, and empty; one that does not is made
// with its parents.
ChainResult<void> Store::init(const fs::path& folder, const quillmere_tools::OutputRules& rules) {
  const auto cannot = [&](const quillmere_dat::IoError& err) {
    return std::unexpected(io_failure(err, fmt::format("Cannot create a store in {}", quoted(folder))));
  };
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return cannot(quillmere_dat::IoError::from_errno(ENOTDIR));
    // Checked before emptiness, so a store gets "is a store already" and not "the folder is not
    // empty".
    if (::access((folder / "store.sqlite").c_str(), F_OK) == 0)
      return std::unexpected(ErrorChain::msg(fmt::format("{} is a store already", quoted(folder))));
    auto empty = is_empty_folder(folder);
    if (!empty) return std::unexpected(std::move(empty).error());
    if (!*empty)
      return std::unexpected(
          ErrorChain::msg(fmt::format("Cannot create a store in {}: the folder is not empty", quoted(folder))));
  } else {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return cannot(quillmere_dat::IoError::from_errno(ec.value()));
  }

  // The index is made under a temporary name and named last: a folder holding store.sqlite is a
  // whole store. The lock file and packs/ are made when missing by whoever needs them.
  auto rules_durable = rules;
  rules_durable.durable = true;
  const fs::path index = folder / "store.sqlite";
  auto file = quillmere_tools::PendingFile::create(index, rules_durable);
  if (!file) return cannot(file.error());
  {
    // Opened in its own block so the database is closed before commit() names the file.
    auto db = open_index(file->temp_path(), true);
    if (!db) return std::unexpected(std::move(db).error().context(fmt::format("Cannot create a store in {}", quoted(folder))));
    // No rollback journal: the file is named only once whole, and a journal beside the temporary
    // name would outlive an interrupted or failed init and leave the folder not empty.
    auto made = db->exec(fmt::format("PRAGMA journal_mode=OFF; BEGIN; {} INSERT INTO meta VALUES('format_version', {}); COMMIT;",
                                     kSchema, kFormatVersion));
    if (!made) return std::unexpected(std::move(made).error().context(fmt::format("Cannot create a store in {}", quoted(folder))));
  }
  if (auto c = file->commit(); !c) return cannot(c.error());
  // An existing packs folder is accepted.
  if (::mkdir((folder / "packs").c_str(), 0777) != 0 && errno != EEXIST) return cannot(quillmere_dat::IoError::from_errno(errno));
  // Only the lock file's existence matters here: it is made empty and closed at once.
  const int lock = ::open((folder / "lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (lock < 0) return cannot(quillmere_dat::IoError::from_errno(errno));
  ::close(lock);
  return {};
}

// A store is a folder whose store.sqlite is a regular file; a folder named store.sqlite is no
// store.
ChainResult<Store> Store::open(const fs::path& folder) {
  const fs::path index = folder / "store.sqlite";
  struct stat st {};
  if (::stat(index.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(ErrorChain::msg(fmt::format("{} is not a store: it holds no store.sqlite", quoted(folder))));
  auto db = open_index(index, false);
  if (!db)
    return std::unexpected(
        std::move(db).error().context(fmt::format("The store's index {} cannot be read", quoted(index))));
  auto state = std::make_unique<State>(State{folder, std::move(*db)});
  auto format = [&]() -> ChainResult<std::int64_t> {
    auto stmt = state->db.prepare("SELECT value FROM meta WHERE key = 'format_version'");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    // An index with no format_version row is refused, reported under the index's context.
    if (!*row) return std::unexpected(ErrorChain::msg("it names no format version"));
    // The format version must be at least 1.
    return stmt->integer(0, "the format version", 1);
  }();
  if (!format) return std::unexpected(index_error(*state, std::move(format).error()));
  // An older or equal format is opened; only a newer one is refused, naming both numbers.
  if (*format > kFormatVersion)
    return std::unexpected(ErrorChain::msg(fmt::format("Store {} has format version {}; this dat-tool reads format {}",
                                                       quoted(folder), *format, kFormatVersion)));
  return Store(std::move(state));
}

// Reads a version row whose columns are in the order of kVersionColumns; any column of the wrong
// type or absent stops with that column's description.
ChainResult<VersionRecord> version_of(Store::State& state, const Statement& row) {
  VersionRecord v;
  QM_TRY(v.id, row.integer(0, "a version's id"));
  QM_TRY(v.label, row.text(1, "a version's label"));
  QM_TRY(v.source_name, row.text(2, "a version's source name"));
  QM_TRY(v.kind, row.text(3, "a version's kind"));
  QM_TRY(v.dataset, row.text(4, "a version's dataset"));
  QM_TRY(const std::string namespaces, row.text(5, "a version's namespaces"));
  QM_TRY(v.entries, row.integer(6, "a version's entry count"));
  QM_TRY(v.file_size, row.integer(7, "a version's file size"));
  QM_TRY(v.sha256, row.digest(8, "a version's SHA-256"));
  QM_TRY(v.added, row.integer(9, "a version's added count"));
  QM_TRY(v.removed, row.integer(10, "a version's removed count"));
  QM_TRY(v.changed, row.integer(11, "a version's changed count"));
  QM_TRY(v.new_entries, row.integer(12, "a version's new entry count"));
  QM_TRY(v.new_bytes, row.integer(13, "a version's new byte count"));
  QM_TRY(v.added_at, row.text(14, "a version's time added"));
  // A JSON array of the labels: SQLite reads it, and refuses one that is malformed.
  QM_TRY(auto labels, state.db.prepare("SELECT value FROM json_each(?1) ORDER BY key"));
  // json_each gives the array's elements; ordered by key they come in the array's own order.
  labels.bind(1, std::string_view(namespaces));
  for (;;) {
    QM_TRY(const bool more, labels.step());
    if (!more) break;
    QM_TRY(auto label, labels.text(0, "a version's namespace"));
    v.namespaces.push_back(std::move(label));
  }
  return v;
}

// Counts the versions table's columns named walk: zero or no row means the column is absent.
ChainResult<bool> has_walk_columns(IndexDb& db) {
  QM_TRY(auto has, db.prepare("SELECT count(*) FROM pragma_table_info('versions') WHERE name = 'walk'"));
  QM_TRY(const bool row, has.step());
  if (!row || has.is_null(0)) return false;
  QM_TRY(const auto n, has.integer(0, "a count"));
  return n > 0;
}

ChainResult<VersionRecord> find_version(Store::State& state, std::string_view label) {
  // Index failures and absence are kept apart: the first gets the index's context, the second a
  // message naming the label and the store.
  auto found = [&]() -> ChainResult<std::optional<VersionRecord>> {
    QM_TRY(auto stmt, state.db.prepare(fmt::format("SELECT {} FROM versions WHERE label = ?1", kVersionColumns)));
    stmt.bind(1, label);
    QM_TRY(const bool row, stmt.step());
    if (!row) return std::nullopt;
    QM_TRY(auto v, version_of(state, stmt));
    return v;
  }();
  if (!found) return std::unexpected(index_error(state, std::move(found).error()));
  if (!*found)
    return std::unexpected(
        ErrorChain::msg(fmt::format("No version labelled {} in store {}", label, quoted(state.folder))));
  return std::move(**found);
}

// Every version in ID order, the order they were added in.
ChainResult<std::vector<VersionRecord>> Store::versions() const {
  auto all = [&]() -> ChainResult<std::vector<VersionRecord>> {
    QM_TRY(auto stmt, state_->db.prepare(fmt::format("SELECT {} FROM versions ORDER BY id", kVersionColumns)));
    std::vector<VersionRecord> out;
    for (;;) {
      QM_TRY(const bool row, stmt.step());
      if (!row) return out;
      QM_TRY(auto v, version_of(*state_, stmt));
      out.push_back(std::move(v));
    }
  }();
  if (!all) return std::unexpected(index_error(*state_, std::move(all).error()));
  return all;
}

// Reads an object row in the order of kObjectColumns; the raw size must lie between 0 and
// UINT32_MAX.
ChainResult<ObjectRecord> object_of(const Statement& row) {
  ObjectRecord o;
  QM_TRY(o.id, row.integer(0, "an object's id"));
  QM_TRY(o.sha256, row.digest(1, "an object's SHA-256"));
  QM_TRY(o.raw_size, row.integer(2, "an object's size", 0, UINT32_MAX));
  QM_TRY(o.pack, row.integer(3, "an object's pack"));
  QM_TRY(o.offset, row.integer(4, "an object's offset"));
  QM_TRY(o.length, row.integer(5, "an object's length"));
  QM_TRY(const auto encoding, row.text(6, "an object's encoding"));
  const auto known = encoding_named(encoding);
  if (!known)
    return std::unexpected(ErrorChain::msg(
        fmt::format("The store's index is damaged: object {} has the unknown encoding {}", o.id, quillmere_dat::quoted(encoding))));
  o.encoding = *known;
  // A base is an older object, so a chain of deltas always ends.
  if (!row.is_null(7)) {
    // The base must lie between 1 and one below the object's ID: object 5 may have base 1 to 4, so
    // a base never points to itself or to a later object.
    QM_TRY(o.base, row.integer(7, "an object's base", 1, o.id - 1));
  }
  // A base exactly when the encoding is a delta; either mismatch marks the index as damaged.
  if (o.base.has_value() != (o.encoding == Encoding::ZstdDelta))
    return std::unexpected(ErrorChain::msg(fmt::format(
        "The store's index is damaged: object {} is {} {} a base", o.id, encoding_name(o.encoding), o.base ? "with" : "without")));
  return o;
}

ChainResult<ObjectLookup> ObjectLookup::prepare(IndexDb& db) {
  QM_TRY(auto stmt, db.prepare(fmt::format("SELECT {} FROM objects WHERE id = ?1", kObjectColumns)));
  return ObjectLookup(std::move(stmt));
}

// One statement shared behind a mutex: it is reset and bound afresh for each ID.
ChainResult<ObjectRecord> ObjectLookup::get(std::int64_t id) {
  std::lock_guard lock(*mutex_);
  stmt_.reset();
  stmt_.bind(1, id);
  QM_TRY(const bool row, stmt_.step());
  if (!row) return std::unexpected(ErrorChain::msg(fmt::format("Object {} is not in the store", id)));
  // The record is made before the second reset so it reads the row while the statement still
  // stands on it.
  auto object = object_of(stmt_);
  // Not left stepping: an add looks up its delta bases with it, and a statement in progress holds
  // the index's pages past the add's commit.
  stmt_.reset();
  return object;
}

// The chain starts at the requested object and ends at a whole object, each entry the base of the
// one before.
ChainResult<std::vector<ObjectRecord>> object_chain(ObjectLookup& objects, std::int64_t id) {
  std::vector<ObjectRecord> chain;
  QM_TRY(auto top, objects.get(id));
  chain.push_back(std::move(top));
  while (chain.back().base) {
    // Checked before fetching each base: at most kMaxDeltaDepth bases are followed, which also
    // stops a loop in a damaged index.
    if (chain.size() > kMaxDeltaDepth)
      return std::unexpected(ErrorChain::msg(
          fmt::format("The store's index is damaged: object {} has more than {} bases", id, kMaxDeltaDepth)));
    QM_TRY(auto below, objects.get(*chain.back().base));
    chain.push_back(std::move(below));
  }
  return chain;
}

ChainResult<std::vector<std::uint8_t>> read_chain(const PackReader& packs, ObjectCodec& codec,
                                                  std::span<const ObjectRecord> chain, ObjectCheck check) {
  // Each read over the one below it, from the whole object up.
  std::vector<std::uint8_t> bytes;
  // The first read is the whole object at the end of the chain, given empty bytes as its base;
  // each later read decodes over the bytes just read.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto read = packs.read(*it, codec, bytes, check);
    if (!read) {
      // The requested object's own failure is returned as is; a failure lower down is one of its
      // bases, so the context names that object.
      if (it == std::prev(chain.rend())) return std::unexpected(std::move(read).error());
      return std::unexpected(std::move(read).error().context(fmt::format("Its base, object {}, is damaged", it->id)));
    }
    bytes = std::move(*read);
  }
  return bytes;
}

ChainResult<std::vector<std::uint8_t>> read_object(ObjectLookup& objects, const PackReader& packs, ObjectCodec& codec,
                                                   std::int64_t id, unsigned* depth) {
  QM_TRY(const auto chain, object_chain(objects, id));
  // The number of bases followed: 0 for an object kept whole.
  if (depth) *depth = static_cast<unsigned>(chain.size() - 1);
  return read_chain(packs, codec, chain, ObjectCheck::Digest);
}

namespace {

// Where an entry stands in one version.
struct Presence {
  std::uint32_t type = 0;
  std::uint64_t size = 0;
  std::optional<quillmere_dat::Sha256Digest> payload;
  // The object holding the entry's stored bytes, when the row names one.
  std::optional<std::int64_t> object;
};
// Per dataset, the entry in each version that has it (the first, should a version list it twice).
using Presences = std::map<std::string, std::map<std::int64_t, Presence>>;

// The namespaces an entry may be in: the one named, else every one a version has, and none (a
// DAT database of no known dataset).
ChainResult<std::vector<std::optional<std::string>>> candidate_namespaces(IndexDb& db, std::optional<std::string_view> ns) {
  // A named namespace is the only candidate; otherwise no namespace first, then every distinct
  // label any version lists, sorted.
  std::vector<std::optional<std::string>> candidates;
  if (ns) {
    candidates.emplace_back(std::string(*ns));
    return candidates;
  }
  // An empty optional: the candidate "no namespace".
  candidates.emplace_back();
  QM_TRY(auto labels, db.prepare("SELECT DISTINCT j.value FROM versions v, json_each(v.namespaces) j ORDER BY 1"));
  for (;;) {
    QM_TRY(const bool row, labels.step());
    if (!row) return candidates;
    QM_TRY(auto label, labels.text(0, "a version's namespace"));
    candidates.emplace_back(std::move(label));
  }
}

// Where each candidate namespace holds the entry; those that hold it not at all are left out.
ChainResult<std::vector<std::pair<std::optional<std::string>, Presences>>> presences(
    IndexDb& db, const std::vector<std::optional<std::string>>& candidates, std::uint32_t id) {
  // Each lookup is one walk of the index on (namespace, id).
  QM_TRY(auto rows, db.prepare("SELECT e.version, v.dataset, e.type, e.size, e.payload_sha256, e.object FROM entries e "
                               "INDEXED BY entries_by_id JOIN versions v ON v.id = e.version WHERE e.namespace IS ?1 AND e.id = ?2 "
                               "ORDER BY e.version, e.seq"));
  // One statement serves every candidate: it is reset and bound again for each.
  std::vector<std::pair<std::optional<std::string>, Presences>> found;
  for (const auto& candidate : candidates) {
    rows.reset();
    // The query compares with IS, so an empty candidate matches entries with a null namespace,
    // which = would never match.
    rows.bind(1, candidate).bind(2, id);
    Presences here;
    for (;;) {
      QM_TRY(const bool row, rows.step());
      if (!row) break;
      QM_TRY(const auto version, rows.integer(0, "an entry's version"));
      QM_TRY(auto dataset, rows.text(1, "a version's dataset"));
      Presence p;
      QM_TRY(p.type, rows.u32(2, "an entry's type"));
      QM_TRY(p.size, rows.integer(3, "an entry's size"));
      if (!rows.is_null(4)) {
        QM_TRY(p.payload, rows.digest(4, "an entry's payload SHA-256"));
      }
      if (!rows.is_null(5)) {
        QM_TRY(p.object, rows.integer(5, "an entry's object"));
      }
      // Rows come in seq order within a version, so try_emplace keeps the first entry a version
      // lists and ignores a duplicate.
      here[dataset].try_emplace(version, p);
    }
    // A candidate holding the entry in no version is left out, so the count of results is the
    // number of namespaces holding the ID.
    if (!here.empty()) found.emplace_back(candidate, std::move(here));
  }
  return found;
}

// The versions, in order, where the entry appeared, changed or went, each against the version
// before it of its dataset.
ChainResult<std::vector<HistoryStep>> steps_of(IndexDb& db, const Presences& by_dataset) {
  // Walks every version in ID order and compares each only with the last version of the same
  // dataset.
  QM_TRY(auto versions, db.prepare("SELECT id, label, dataset FROM versions ORDER BY id"));
  std::vector<HistoryStep> steps;
  std::map<std::string, std::optional<Presence>> last;  // the entry in each dataset's last version
  for (;;) {
    QM_TRY(const bool row, versions.step());
    if (!row) return steps;
    QM_TRY(const auto version, versions.integer(0, "a version's id"));
    QM_TRY(auto label, versions.text(1, "a version's label"));
    QM_TRY(auto dataset, versions.text(2, "a version's dataset"));
    const auto seen = by_dataset.find(dataset);
    // A dataset in which the entry never appears adds no steps.
    if (seen == by_dataset.end()) continue;
    std::optional<Presence> now;
    if (auto it = seen->second.find(version); it != seen->second.end()) now = it->second;
    // The first version of a dataset finds no entry before it, so an entry there is "added".
    auto& before = last[dataset];
    // A damaged payload has no digest: its stored bytes tell whether it changed.
    const bool same = before && now && before->type == now->type && before->payload == now->payload &&
                      (now->payload || before->object == now->object);
    // The size is not compared. Example: versions 1, 2, 3 of one dataset, the entry in 1 and 3
    // only, give added at 1, removed at 2, added at 3.
    const char* change = !before && now ? "added" : before && !now ? "removed" : before && now && !same ? "changed" : nullptr;
    if (change) {
      HistoryStep step{std::move(label), change, {}, {}, {}};
      if (now) {
        step.type = now->type;
        step.size = now->size;
        step.payload_sha256 = now->payload;
      }
      steps.push_back(std::move(step));
    }
    // Set for every version of the dataset, so a later return is compared with its absence, not
    // with the earlier entry.
    before = now;
  }
}

}  // namespace

ChainResult<History> Store::history(std::optional<std::string_view> ns, std::uint32_t id) const {
  auto& st = *state_;
  auto candidates = candidate_namespaces(st.db, ns);
  if (!candidates) return std::unexpected(index_error(st, std::move(candidates).error()));
  auto found = presences(st.db, *candidates, id);
  if (!found) return std::unexpected(index_error(st, std::move(found).error()));
  // An ID found in more than one namespace is refused, listing them, with "(none)" for the one
  // without a name.
  if (found->size() > 1) {
    std::string names;
    for (const auto& [label, _] : *found) names += fmt::format("{}{}", names.empty() ? "" : ", ", label.value_or("(none)"));
    return std::unexpected(
        ErrorChain::msg(fmt::format("ID {:08X} is in several namespaces ({}): name one with --namespace", id, names)));
  }
  // An ID found nowhere gives a history with no steps, keeping the namespace asked for, if any.
  History h{ns ? std::optional<std::string>(*ns) : std::nullopt, id, {}};
  if (found->empty()) return h;
  // The namespace it was found in, which may differ from an unnamed request.
  h.ns = found->front().first;
  auto steps = steps_of(st.db, found->front().second);
  if (!steps) return std::unexpected(index_error(st, std::move(steps).error()));
  h.steps = std::move(*steps);
  return h;
}

}  // namespace quillmere_store
