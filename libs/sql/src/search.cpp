/*
 * Searches the records_fts full-text table that an SQL export writes, either in an SQLite file
 * read as it is or in an in-memory database filled from a container by write_records. The pimpl
 * State owns the one Database. open_database and index_container each build a SearchIndex around
 * one, and search runs an FTS5 MATCH against whichever it holds. is_sqlite_file and query_error
 * need no index: one compares a file's first bytes, the other tries a query against an empty FTS5
 * table.
 */
#include "quillmere_sql/search.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "quillmere_dat/quoting.hpp"
#include "quillmere_sqlite/database.hpp"
#include "records_writer.hpp"

namespace quillmere_sql {

namespace fs = std::filesystem;
using quillmere_dat::ErrorChain;
using quillmere_dat::quoted;
using quillmere_sqlite::Access;
using quillmere_sqlite::Database;

// Holds the only connection, so a SearchIndex is movable but not copyable.
struct SearchIndex::State {
  Database db;
};

SearchIndex::SearchIndex(std::unique_ptr<State> state) : state_(std::move(state)) {}
SearchIndex::SearchIndex(SearchIndex&&) noexcept = default;
SearchIndex::~SearchIndex() = default;

// False when the file cannot be opened or holds fewer than 16 bytes; otherwise all 16 bytes, the
// zero included, must match.
bool is_sqlite_file(const fs::path& path) {
  static constexpr char kMagic[] = "SQLite format 3";  // and its terminating zero: 16 bytes
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, sizeof kMagic> head{};
  const auto n = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  // A failed pread returns -1 and a short file returns fewer bytes; both fail the size test before
  // memcmp compares the bytes.
  return n == static_cast<ssize_t>(head.size()) && std::memcmp(head.data(), kMagic, sizeof kMagic) == 0;
}

// Returns SQLite's message when the query is refused and nullopt when it runs. The table is empty,
// so one step is enough to parse the query, and no row is ever read.
std::optional<std::string> query_error(std::string_view query) {
  // A failure to build the check is reported the same way, as a message, even if the query itself
  // is good.
  auto db = Database::open(":memory:", Access::Create, "The query's check");
  if (!db) return db.error().message();
  // The same columns as records_fts, so a column filter is checked too.
  if (auto made = db->exec("CREATE VIRTUAL TABLE q USING fts5(kind UNINDEXED, record_id UNINDEXED, field UNINDEXED, text)");
      !made)
    return made.error().message();
  auto stmt = db->prepare("SELECT count(*) FROM q WHERE q MATCH ?1");
  if (!stmt) return stmt.error().message();
  stmt->bind(1, query);
  if (auto r = stmt->step(); !r) return r.error().message();
  return std::nullopt;
}

// Read access writes nothing to the file, not even a journal.
ChainResult<SearchIndex> SearchIndex::open_database(const fs::path& path) {
  auto db = Database::open(path, Access::Read, fmt::format("The database {}", quoted(path)));
  if (!db) return std::unexpected(std::move(db).error().context(fmt::format("Cannot open {}", quoted(path))));
  // An SQLite file without records_fts is refused up front, so a wrong file fails here and not at
  // the first search.
  auto has = db->prepare("SELECT count(*) FROM sqlite_schema WHERE name = 'records_fts'");
  if (!has) return std::unexpected(std::move(has).error().context(fmt::format("Cannot read {}", quoted(path))));
  auto row = has->step();
  if (!row) return std::unexpected(std::move(row).error().context(fmt::format("Cannot read {}", quoted(path))));
  auto n = has->integer(0, "a count");
  // A count that cannot be read is treated like a zero count: the file is refused with the same
  // message.
  if (!n || *n == 0)
    return std::unexpected(
        ErrorChain::msg(fmt::format("{} is an SQLite database without records_fts: not one dat-tool sql wrote", quoted(path))));
  return SearchIndex(std::make_unique<State>(State{std::move(*db)}));
}

// Builds an index in memory only. No file digest, tool version or time is known, so those stay
// empty and size is 0; no complete_meta is passed.
ChainResult<SearchIndex> SearchIndex::index_container(const quillmere_dat::Container& container, const fs::path& shown,
                                                      const ExportOptions& options, const ErrorObserver& on_error) {
  QM_TRY(auto db, Database::open(":memory:", Access::Create, "The search index"));
  const MetaFacts meta{.source = shown.string(), .kind = std::string(container.kind_label()), .size = 0, .sha256 = {},
                       .tool_version = {}, .written_at = {}};
  QM_TRY_VOID(write_records(db, container, shown, meta, options, on_error));
  return SearchIndex(std::make_unique<State>(State{std::move(db)}));
}

ChainResult<std::vector<SearchHit>> SearchIndex::search(std::string_view query, const SearchOptions& options) const {
  // The best rows are chosen first, reading no column of the matches but the kind when asked to;
  // only they are read and given a snippet. Ties keep the order the rows were written in (the
  // walk's, then each record's fields in order), the same for any number of jobs.
  const std::string best = fmt::format(
      "SELECT rowid FROM records_fts WHERE records_fts MATCH ?1{} ORDER BY rank, rowid LIMIT ?3",
      options.kind ? " AND kind = ?2" : "");
  // The outer query repeats the MATCH because snippet works only in a full-text query. It repeats
  // the ORDER BY because IN keeps no order.
  QM_TRY(auto stmt, state_->db.prepare(fmt::format(
                        "SELECT kind, record_id, field, snippet(records_fts, 3, '[', ']', '...', 12) FROM records_fts "
                        "WHERE records_fts MATCH ?1 AND rowid IN ({}) ORDER BY rank, rowid",
                        best)));
  stmt.bind(1, query);
  if (options.kind) stmt.bind(2, std::string_view(*options.kind));
  // SQLite integers are signed, so a limit above INT64_MAX, such as UINT64_MAX, becomes INT64_MAX;
  // a limit of 0 gives no hits.
  stmt.bind(3, static_cast<std::int64_t>(std::min<std::uint64_t>(options.limit, INT64_MAX)));
  std::vector<SearchHit> hits;
  for (;;) {
    QM_TRY(const bool row, stmt.step());
    if (!row) break;
    SearchHit hit;
    // Each column is checked, so a row of the wrong type fails the whole search with the
    // database's "is damaged" message.
    QM_TRY(hit.kind, stmt.text(0, "a record's kind"));
    QM_TRY(hit.id, stmt.u32(1, "a record's ID"));
    QM_TRY(hit.field, stmt.text(2, "a record's field"));
    // any_text reads a NULL snippet as an empty string instead of failing.
    hit.snippet = stmt.any_text(3);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace quillmere_sql
