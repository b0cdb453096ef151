/*
 * Writes a container's entries into an SQLite database in one transaction. write_database opens a
 * new file with journaling and syncs off and, for a container backed by a file, computes the whole
 * file's SHA-256 beside the walk. write_records makes the tool's tables and each record family's,
 * then walks the entries. Each worker reads and hashes one payload, builds its entries row and
 * lets the entry's family fill HeldRows; the second callback inserts those rows through Writer,
 * which prepares one INSERT per table. Indexes, the families' finish SQL and the meta rows come
 * after the walk, just before the commit.
 */
#include "quillmere_sql/sql_export.hpp"

#include <future>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>

#include "quillmere_dat/pipeline.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_dat/sha256.hpp"
#include "quillmere_records/registry.hpp"
#include "quillmere_records/sql_rows.hpp"
#include "quillmere_sqlite/database.hpp"
#include "quillmere_tools/utc_time.hpp"
#include "records_writer.hpp"

namespace quillmere_sql {

namespace fs = std::filesystem;
namespace rs = quillmere_records::sql;
using quillmere_dat::ErrorChain;
using quillmere_sqlite::Database;
using quillmere_sqlite::Statement;

namespace {

// The tool's own tables; the families' follow (docs/sql.md).
constexpr std::string_view kSchema = R"(
CREATE TABLE meta(key TEXT PRIMARY KEY, value NOT NULL);
CREATE TABLE entries(
  entry INTEGER PRIMARY KEY,
  namespace TEXT,
  id INTEGER NOT NULL,
  id_hex TEXT NOT NULL,
  type INTEGER NOT NULL,
  type_label TEXT NOT NULL,
  size INTEGER NOT NULL,
  stored_size INTEGER NOT NULL,
  compressed INTEGER NOT NULL,
  payload_size INTEGER,
  sha256 TEXT);
CREATE TABLE errors(
  entry INTEGER PRIMARY KEY REFERENCES entries(entry),
  namespace TEXT,
  id INTEGER NOT NULL,
  id_hex TEXT NOT NULL,
  message TEXT NOT NULL);
CREATE VIRTUAL TABLE records_fts USING fts5(kind UNINDEXED, record_id UNINDEXED, field UNINDEXED, text,
                                            tokenize = 'unicode61 remove_diacritics 2');
)";

// Run only after every row is in, so each index is built once by a sort and not updated row by
// row.
constexpr std::string_view kFinish = R"(
CREATE INDEX entries_by_id ON entries(id, namespace);
CREATE INDEX entries_by_type ON entries(type);
)";

// A record's rows as its family made them, held until the writer's turn.
class HeldRows final : public rs::RowSink {
 public:
  // The views are kept past the call, so the table name and kind must point at storage that lasts
  // until the writer has inserted the row.
  struct Row {
    std::string_view table;
    std::vector<rs::Cell> cells;
  };
  struct Text {
    std::string_view kind;
    std::uint32_t id = 0;
    std::string field, text;
  };

  // Rows keep the order the family gave them: a cell that refers to a table binds that table's
  // last row ID, so a parent row must come before its children.
  void row(std::string_view table, std::vector<rs::Cell> cells) override { rows.push_back({table, std::move(cells)}); }
  void text(std::string_view kind, std::uint32_t id, std::string field, std::string content) override {
    texts.push_back({kind, id, std::move(field), std::move(content)});
  }
  // Used when a family fails to decode, so none of the rows it gave before failing are written.
  void clear() {
    rows.clear();
    texts.clear();
  }

  std::vector<Row> rows;
  std::vector<Text> texts;
};

// One entry's results, passed from the worker to the writer. When error is set, only the entries
// and errors rows are written; decoded is set only when the family produced its rows.
struct Work {
  // The entries row, made on the worker so the writer only binds.
  std::vector<rs::Cell> entry_row;
  std::optional<std::string> ns;
  std::string id_hex;
  std::optional<std::string> error;
  bool decoded = false;
  HeldRows held;
};

// One per thread through enumerable_thread_specific, so the hasher and decompressor are reused
// across entries without locking.
struct Tools {
  quillmere_dat::Sha256 hasher;
  quillmere_dat::archive::Decompressor decompressor;
};

// One INSERT statement per table, made at its first row; the row ID each table gave last.
class Writer {
 public:
  explicit Writer(Database& db) : db_(db) {}

  // The first row of a table fixes its width. With 3 cells the statement is "INSERT INTO t VALUES
  // (?1, ?2, ?3)", and any later row of another width is refused. The table name goes into the SQL
  // as given, unquoted.
  ChainResult<void> insert(std::string_view table, const std::vector<rs::Cell>& cells) {
    auto it = inserts_.find(table);
    if (it == inserts_.end()) {
      std::string sql = fmt::format("INSERT INTO {} VALUES (", table);
      for (std::size_t i = 0; i < cells.size(); ++i) sql += fmt::format("{}?{}", i ? ", " : "", i + 1);
      sql += ")";
      auto stmt = db_.prepare(sql);
      if (!stmt) return std::unexpected(std::move(stmt).error());
      // The map keys on the caller's view, so the table name must outlive the Writer.
      it = inserts_.emplace(table, Insert{std::move(*stmt), cells.size(), 0}).first;
    }
    auto& [stmt, width, last_row] = it->second;
    if (cells.size() != width)
      return std::unexpected(ErrorChain::msg(fmt::format("A row of {} has {} values, not {}", table, cells.size(), width)));
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // A monostate binds NULL, numbers bind as they are, and text binds without a copy. Any
            // other cell names a table and binds that table's last row ID, or 0 if it has no rows
            // yet.
            if constexpr (std::is_same_v<T, std::monostate>) stmt.bind(at, std::nullopt);
            else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) stmt.bind(at, v);
            else if constexpr (std::is_same_v<T, std::string>) stmt.bind_in_place(at, v);  // `cells` outlives the run
            else stmt.bind(at, last(v.table));  // a table written before: its row ID
          },
          cells[i]);
    }
    auto ran = stmt.run();
    if (!ran) return std::unexpected(std::move(ran).error().context(fmt::format("Cannot write a row of {}", table)));
    // Read right after the run. The errors row's kEntry and family rows that refer to entries get
    // this ID.
    last_row = db_.last_insert_rowid();
    return {};
  }

 private:
  struct Insert {
    Statement stmt;
    std::size_t width;
    std::int64_t last_row;  // the row ID the table gave last
  };
  // The table's last row ID; 0 before its first row.
  std::int64_t last(std::string_view table) const {
    const auto it = inserts_.find(table);
    return it == inserts_.end() ? 0 : it->second.last_row;
  }
  Database& db_;
  std::unordered_map<std::string_view, Insert> inserts_;
};

// An unset string becomes NULL, not empty text.
rs::Cell text_or_null(const std::optional<std::string>& s) { return s ? rs::Cell{*s} : rs::Cell{}; }

}  // namespace

// meta.size is 0 until the file's length is read, and sha256 stays empty when the container has no
// file, because digest is then never made valid.
ChainResult<ExportCounts> write_database(const quillmere_dat::Container& container, const fs::path& shown,
                                         const fs::path& database, const SourceFacts& source,
                                         const ExportOptions& options, const ErrorObserver& on_error) {
  MetaFacts meta{source.name, std::string(container.kind_label()), 0, {}, source.tool_version, quillmere_tools::utc_now()};
  // The whole file's digest is made beside the walk when there is a second job for it. The future
  // is declared first so that it is waited for on every way out, before the file it reads goes.
  std::future<ChainResult<std::string>> digest;
  if (const auto* file = container.file()) {
    const auto size = quillmere_dat::utils::len_compat(*file);
    // Fails before the database file is created.
    if (!size) return std::unexpected(ErrorChain::from_io(size.error()).context(fmt::format("Cannot read {}", quillmere_dat::quoted(shown))));
    meta.size = *size;
    auto whole_digest = [file, &shown]() -> ChainResult<std::string> {
      auto d = quillmere_dat::sha256_of_file(*file);
      if (!d) return std::unexpected(ErrorChain::from(d.error()).context(fmt::format("Cannot read {}", quillmere_dat::quoted(shown))));
      return quillmere_dat::to_hex(*d);
    };
    // With one job the digest is deferred and runs on this thread inside complete_meta, after the
    // walk. Otherwise async_or_deferred may compute it beside the walk.
    digest = options.jobs > 1 ? quillmere_dat::async_or_deferred(whole_digest)
                              : std::async(std::launch::deferred, whole_digest);
  }
  // Create access makes the file when it is missing.
  QM_TRY(auto db, Database::open(database, quillmere_sqlite::Access::Create, "The SQL database"));
  // The file is made whole or not at all by its rename: no journal, no syncs until then.
  QM_TRY_VOID(db.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA locking_mode = EXCLUSIVE;"));
  // Called once, after the walk. get() waits for the digest, and a failure to read the file fails
  // the whole export, so the transaction rolls back.
  return write_records(db, container, shown, std::move(meta), options, on_error, [&](MetaFacts& m) -> ChainResult<void> {
    if (!digest.valid()) return {};
    QM_TRY(m.sha256, digest.get());
    return {};
  });
}

ChainResult<ExportCounts> write_records(Database& db, const quillmere_dat::Container& container, const fs::path& shown,
                                        MetaFacts meta, const ExportOptions& options,
                                        const ErrorObserver& on_error, const CompleteMeta& complete_meta) {
  // A page cache of 32 MiB. The indexes are made once the rows are in; their sorters spill to
  // temporary files beyond it, which keeps the peak memory flat whatever the container's size.
  QM_TRY_VOID(db.exec("PRAGMA cache_size = -32768;"));
  // Every table, row and index below is in this one transaction. Any early return rolls it back
  // through the Transaction's destructor.
  QM_TRY(auto tx, quillmere_sqlite::Transaction::begin(db));
  QM_TRY_VOID(db.exec(kSchema));
  // Only families with an SQL form get tables. The same test at the other steps below keeps their
  // schema, rows and finish SQL in step.
  for (const auto& family : quillmere_records::kRecordFamilies)
    if (family.sql) QM_TRY_VOID(db.exec(family.sql->schema));

  Writer writer(db);
  ExportCounts counts;
  QM_TRY(auto walk, quillmere_dat::EntryWalk::open(container, shown, options.walk));
  tbb::enumerable_thread_specific<Tools> tools;
  // The first callback may run for several entries at once. The second does every insert and
  // updates counts; search's tie order relies on rows being written in walk order. A jobs value of
  // 0 is taken as 1.
  auto walked = quillmere_dat::run_walk<Work>(
      // A record's rows take many times its payload's bytes while they wait for the writer (a
      // weenie table's about thirty).
      walk, {.jobs = std::max(options.jobs, 1u), .refuse_disorder = false, .extra_payload_copies = 32},
      [&](quillmere_dat::Walked<Work>& w) {
        auto& t = tools.local();
        auto& d = w.data;
        const auto& entry = w.item.entry;
        const auto facts = container.facts(entry);
        if (w.item.ns) d.ns = std::string(w.item.ns->as_str());
        // Eight uppercase hex digits, so 0x1234AB becomes "001234AB".
        d.id_hex = fmt::format("{:08X}", entry.id);
        std::optional<std::uint64_t> payload_size;
        std::optional<std::string> sha256;
        auto payload = container.read_payload(entry, &t.decompressor);
        // An unreadable payload still gets its entries row, with NULL payload_size and sha256, and
        // the message goes to the errors table.
        if (!payload) {
          d.error = payload.error().message();
        } else {
          payload_size = payload->size();
          t.hasher.update(*payload);
          if (auto digest = t.hasher.finish()) sha256 = quillmere_dat::to_hex(*digest);
          else d.error = digest.error().message();
        }
        // Eleven cells for the entries table's eleven columns. The first is NULL, so SQLite gives
        // the INTEGER PRIMARY KEY the next row ID.
        d.entry_row = {rs::Cell{}, text_or_null(d.ns), rs::Cell{std::int64_t{entry.id}}, rs::Cell{d.id_hex},
                       rs::Cell{std::int64_t{entry.type}}, rs::Cell{std::string(quillmere_dat::type_label(entry.type))},
                       rs::Cell{static_cast<std::int64_t>(facts.size)}, rs::Cell{std::int64_t{entry.stored_size}},
                       rs::Cell{std::int64_t{container.compressed(entry)}},
                       payload_size ? rs::Cell{static_cast<std::int64_t>(*payload_size)} : rs::Cell{},
                       text_or_null(sha256)};
        // An errored entry is never decoded.
        if (d.error) return;
        const auto* family = quillmere_records::family_of(entry.id, entry.type);
        // An entry with no family, or one whose family has no SQL form, gets only its entries row
        // and is not counted as a record.
        if (!family || !family->sql) return;
        // On a decoding failure, the rows given so far are dropped and the entry is handled like
        // an unreadable one, with a message naming the record.
        if (auto r = family->sql->rows(*payload, {entry.id}, d.held); !r) {
          d.held.clear();
          d.error = fmt::format("{} does not decode: {}", family->record, r.error().message());
          return;
        }
        d.decoded = true;
      },
      [&](quillmere_dat::Walked<Work>& w) -> ChainResult<void> {
        const auto& e = w.item.entry;
        auto& d = w.data;
        // Written first, so the kEntry cell of the errors row and of family rows binds this
        // entry's row ID.
        QM_TRY_VOID(writer.insert("entries", d.entry_row));
        ++counts.entries;
        // The error path writes an errors row, counts it, tells the observer and skips any family
        // rows.
        if (d.error) {
          QM_TRY_VOID(writer.insert("errors", {rs::kEntry, text_or_null(d.ns), rs::Cell{std::int64_t{e.id}},
                                               rs::Cell{d.id_hex}, rs::Cell{*d.error}}));
          ++counts.errors;
          if (on_error) on_error(w.item, *d.error);
          return {};
        }
        if (d.decoded) ++counts.records;
        for (const auto& row : d.held.rows) QM_TRY_VOID(writer.insert(row.table, row.cells));
        // The four cells match the columns of records_fts: kind, record ID, field and text, the
        // last being the only indexed one.
        for (const auto& t : d.held.texts)
          QM_TRY_VOID(writer.insert("records_fts", {rs::Cell{std::string(t.kind)}, rs::Cell{std::int64_t{t.id}},
                                                    rs::Cell{t.field}, rs::Cell{t.text}}));
        return {};
      });
  if (!walked) return std::unexpected(std::move(walked).error());

  // complete_meta runs after the walk. For write_database it waits for the file's digest before
  // the meta rows are written.
  if (complete_meta) QM_TRY_VOID(complete_meta(meta));
  // The walk's threads are done: the indexes' sorts may take the other CPUs.
  QM_TRY_VOID(db.exec(fmt::format("PRAGMA threads = {};", std::max(options.jobs, 1u) - 1)));
  QM_TRY_VOID(db.exec(kFinish));
  for (const auto& family : quillmere_records::kRecordFamilies)
    if (family.sql) QM_TRY_VOID(db.exec(family.sql->finish));
  // The meta value column has no type, so integers and text are stored as given. Writer prepares
  // the two-value insert at the first key.
  for (const auto& [key, value] : {std::pair<std::string_view, rs::Cell>{"source", rs::Cell{meta.source}},
                                   {"kind", rs::Cell{meta.kind}},
                                   {"size", rs::Cell{static_cast<std::int64_t>(meta.size)}},
                                   {"sha256", rs::Cell{meta.sha256}},
                                   {"tool_version", rs::Cell{meta.tool_version}},
                                   {"written_at", rs::Cell{meta.written_at}},
                                   {"entries", rs::Cell{static_cast<std::int64_t>(counts.entries)}},
                                   {"errors", rs::Cell{static_cast<std::int64_t>(counts.errors)}}})
    QM_TRY_VOID(writer.insert("meta", {rs::Cell{std::string(key)}, value}));
  // If the commit fails, db_ is kept, so the destructor rolls back, and no counts are returned.
  QM_TRY_VOID(tx.commit());
  return counts;
}

}  // namespace quillmere_sql
