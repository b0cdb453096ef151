// The SQL export and search libraries called as a library caller would: queries FTS5 refuses,
// databases search must not trust (not SQLite, not one sql wrote, records_fts of the wrong
// types), and write_database refusing a file that is not new. Then the statement layer's
// bindings and column readers on their edges.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "container_fixtures.hpp"
#include "dat_builder.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_sql/search.hpp"
#include "quillmere_sql/sql_export.hpp"
#include "quillmere_sqlite/database.hpp"
#include "run_tool.hpp"
#include "spell_builder.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere_sqlite::Access;
using quillmere_sqlite::Database;
using qm_test::TempDir;

// A portal DAT holding a spell table of two spells.
fs::path write_spells(const TempDir& dir) {
  qm_test::SpellTableBuilder table;
  table.add_spell(1, qm_test::make_spell(1, "Frost Bolt", "A bolt of frost"));
  table.add_spell(2, qm_test::make_spell(2, "Heal Self", "Mends the caster"));
  const auto path = dir / "spells.dat";
  qm_test::DatBuilder(1024, 1).add(0x0E00000E, table.build(), true).write(path);
  return path;
}

// Opens the file with Access::Create and runs the whole SQL batch. It throws on either failure, so
// a fixture that did not build stops the test instead of letting a case pass on the wrong error.
// The callers below ignore the returned Database.
Database make_database(const fs::path& path, const std::string& sql) {
  auto db = Database::open(path, Access::Create, "The test database");
  if (!db) throw std::runtime_error(db.error().message());
  if (auto r = db->exec(sql); !r) throw std::runtime_error(r.error().message());
  return std::move(*db);
}

// The message and its causes, outermost first.
std::string chain_text(const quillmere_dat::ErrorChain& e) {
  std::string out;
  // The " / " goes only between messages, so a single message prints alone, and "Cannot read ... /
  // file is not a database" is a two-message chain.
  for (const auto& m : e.chain) out += (out.empty() ? "" : " / ") + m;
  return out;
}

std::string hits_text(const std::vector<quillmere_sql::SearchHit>& hits) {
  std::string out;
  // One line per hit: kind, ID, field, then the snippet. As the expected strings show, the matched
  // terms appear in brackets inside the snippet.
  for (const auto& h : hits) out += fmt::format("{} {} {}: {}\n", h.kind, h.id, h.field, h.snippet);
  return out;
}

// Each refused query must give the same message twice: from query_error, which checks the query
// with no index, and from search on a real index of the two spells. That keeps the two checks from
// disagreeing.
TEST(SqlSearch, RefusesWhatFts5RefusesInSQLitesWordsAndTheChecksWordsAgree) {
  TempDir dir;
  auto provider = quillmere_dat::Provider::open(write_spells(dir));
  ASSERT_TRUE(provider) << provider.error().message();
  auto index = quillmere_sql::SearchIndex::index_container(provider->container(), "spells.dat", {});
  ASSERT_TRUE(index) << index.error().message();
  const struct {
    std::string query, error;
  } refused[] = {
      {"\"frost", "unterminated string"},
      {"AND", "fts5: syntax error near \"AND\""},
      {"frost AND", "fts5: syntax error near \"\""},
      {"nosuch: frost", "no such column: nosuch"},
      {"NEAR(frost heal, x)", "expected integer, got \"x\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.query);
    // query_error gives nullopt for a query it accepts, as the second loop expects.
    EXPECT_EQ(quillmere_sql::query_error(c.query), c.error);
    const auto hits = index->search(c.query, {});
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error().message(), c.error);
  }
  // What it accepts: a column filter, a prefix, a limit of none, a limit past SQLite's integers.
  const struct {
    std::string query;
    // A limit of 0 gives no hits even though "frost" matches. A kind of "weenie" filters out both
    // spell hits. UINT64_MAX lies past SQLite's signed 64-bit integers and must still be accepted.
    quillmere_sql::SearchOptions options;
    std::string hits;
  } accepted[] = {
      {"text: frost", {}, "spell 1 name: [Frost] Bolt\nspell 1 description: A bolt of [frost]\n"},
      {"mend*", {.kind = "spell", .limit = UINT64_MAX}, "spell 2 description: [Mends] the caster\n"},
      {"frost", {.kind = std::nullopt, .limit = 0}, ""},
      {"frost", {.kind = "weenie", .limit = 20}, ""},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(quillmere_sql::query_error(c.query), std::nullopt);
    const auto hits = index->search(c.query, c.options);
    ASSERT_TRUE(hits) << hits.error().message();
    EXPECT_EQ(hits_text(*hits), c.hits);
  }
}

TEST(SqlSearch, OpensOnlyADatabaseSqlWroteAndChecksEachValueItReads) {
  TempDir dir;
  // Builds records_fts with the four columns search reads, and only "text" indexed. Each case then
  // differs from a good database in one stored value.
  const auto fts = [](const std::string& rows) {
    return "CREATE VIRTUAL TABLE records_fts USING fts5(kind UNINDEXED, record_id UNINDEXED, field UNINDEXED, text);"
           "INSERT INTO records_fts VALUES " + rows + ";";
  };
  const struct {
    std::string name, sql;
    // fmt::runtime is needed at the substitution because this text is chosen at run time, not a
    // format string known at compile time.
    std::string error;  // of opening, or else of searching for "frost"; {} the path
  } cases[] = {
      {"other.sqlite", "CREATE TABLE t(x);", "\"{}\" is an SQLite database without records_fts: not one dat-tool sql wrote"},
      // A table of the name that is no FTS5 table cannot be matched.
      {"plain.sqlite", "CREATE TABLE records_fts(kind, record_id, field, text); INSERT INTO records_fts VALUES ('spell', 1, 'name', 'frost');",
       "no such column: records_fts"},
      {"id-text.sqlite", fts("('spell', 'one', 'name', 'frost')"), "The database \"{}\" is damaged: a record's ID is not an integer"},
      {"id-negative.sqlite", fts("('spell', -1, 'name', 'frost')"),
       "The database \"{}\" is damaged: a record's ID is -1, outside 0 to 4294967295"},
      {"id-wide.sqlite", fts("('spell', 4294967296, 'name', 'frost')"),
       "The database \"{}\" is damaged: a record's ID is 4294967296, outside 0 to 4294967295"},
      {"kind-null.sqlite", fts("(NULL, 1, 'name', 'frost')"), "The database \"{}\" is damaged: a record's kind is not text"},
      {"field-number.sqlite", fts("('spell', 1, 2.5, 'frost')"), "The database \"{}\" is damaged: a record's field is not text"},
  };
  // A missing table is caught at open. A table of the right name but the wrong kind, or a bad
  // value, surfaces only when search reads rows. The loop accepts a failure at either point and
  // checks the full chain text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    make_database(path, c.sql);
    const std::string want = fmt::format(fmt::runtime(c.error), path.string());
    auto index = quillmere_sql::SearchIndex::open_database(path);
    if (!index) {
      EXPECT_EQ(chain_text(index.error()), want);
      continue;
    }
    const auto hits = index->search("frost", {});
    ASSERT_FALSE(hits);
    EXPECT_EQ(chain_text(hits.error()), want);
  }
  // The header alone makes a file SQLite's; what follows is then SQLite's to refuse.
  std::string fake("SQLite format 3\0", 16);
  fake += std::string(84, 'x');
  qm_test::write_file(dir / "fake.sqlite", {fake.begin(), fake.end()});
  EXPECT_TRUE(quillmere_sql::is_sqlite_file(dir / "fake.sqlite"));
  const auto fake_index = quillmere_sql::SearchIndex::open_database(dir / "fake.sqlite");
  ASSERT_FALSE(fake_index);
  EXPECT_EQ(chain_text(fake_index.error()),
            fmt::format("Cannot read \"{}\" / file is not a database", (dir / "fake.sqlite").string()));
  // Shorter than the header, the header without its terminating zero, missing: not SQLite's.
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"short", "SQLite"}, {"unterminated", "SQLite format 3 and more"}, {"empty", ""}}) {
    qm_test::write_file(dir / name, {bytes.begin(), bytes.end()});
    EXPECT_FALSE(quillmere_sql::is_sqlite_file(dir / name)) << name;
  }
  // A missing file answers false rather than failing.
  EXPECT_FALSE(quillmere_sql::is_sqlite_file(dir / "missing"));
}

TEST(SqlExport, WritesOnlyIntoANewDatabaseAndTellsNoOneWhenNoOneListens) {
  TempDir dir;
  const auto spells = write_spells(dir);
  auto provider = quillmere_dat::Provider::open(spells);
  ASSERT_TRUE(provider) << provider.error().message();
  const quillmere_sql::SourceFacts source{"spells.dat", "test"};
  // A database that already holds sql's tables is refused whole, its tables as they were.
  ASSERT_TRUE(quillmere_sql::write_database(provider->container(), spells, dir / "first.sqlite", source, {}));
  const auto again = quillmere_sql::write_database(provider->container(), spells, dir / "first.sqlite", source, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "table meta already exists");
  // A folder that is not there.
  const auto nowhere = quillmere_sql::write_database(provider->container(), spells, dir / "no" / "x.sqlite", source, {});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "unable to open database file");

  // Entries that cannot be read still go into errors when nobody is told of them.
  const auto broken = dir / "broken.dat";
  // The returned cases describe each entry written. Those whose payload has no value are the ones
  // the export cannot read.
  const auto cases = qm_test::write_payload_edge_dat(broken);
  auto damaged = quillmere_dat::Provider::open(broken);
  ASSERT_TRUE(damaged) << damaged.error().message();
  const auto counts = quillmere_sql::write_database(damaged->container(), broken, dir / "broken.sqlite", source, {});
  ASSERT_TRUE(counts) << counts.error().message();
  std::string want_errors;
  std::uint64_t unreadable = 0;
  // Expected rows are eight upper-case hex digits per unreadable ID, in case order. The query
  // sorts by id, so the texts agree only when the cases come in ascending ID order.
  for (const auto& c : cases)
    if (!c.payload) {
      ++unreadable;
      want_errors += fmt::format("{:08X}\n", c.id);
    }
  EXPECT_EQ(counts->errors, unreadable);
  // entries counts every entry, readable or not. errors counts just the unreadable ones.
  EXPECT_EQ(counts->entries, cases.size());
  auto db = Database::open(dir / "broken.sqlite", Access::Read, "The export");
  ASSERT_TRUE(db);
  auto stmt = db->prepare("SELECT id_hex FROM errors ORDER BY id");
  ASSERT_TRUE(stmt);
  std::string got_errors;
  // Stops when step fails or reports no further row.
  for (auto row = stmt->step(); row && *row; row = stmt->step()) got_errors += *stmt->text(0, "an ID") + "\n";
  EXPECT_EQ(got_errors, want_errors);
}

TEST(SqliteStatement, BindsEmptyTextAndBlobsAsValuesNotNullAndReadsAnyColumnAsText) {
  // A ":memory:" database lives only as long as this connection, so the test leaves no file
  // behind.
  auto db = Database::open(":memory:", Access::Create, "The scratch database");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t(v)"));
  auto insert = db->prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(insert);
  const std::vector<std::uint8_t> no_bytes;
  // Each bind replaces parameter 1 before the next run, so one prepared insert writes five rows.
  // An empty string_view and an empty span must still store empty text and an empty blob, not
  // NULL.
  insert->bind(1, std::string_view());
  ASSERT_TRUE(insert->run());
  insert->bind(1, std::span<const std::uint8_t>(no_bytes));
  ASSERT_TRUE(insert->run());
  insert->bind(1, std::nullopt);
  ASSERT_TRUE(insert->run());
  insert->bind(1, 2.5);
  ASSERT_TRUE(insert->run());
  insert->bind(1, std::int64_t{-7});
  ASSERT_TRUE(insert->run());
  // typeof and length expose the storage class SQLite kept. rowid order returns the rows in insert
  // order.
  auto read = db->prepare("SELECT typeof(v), length(v), v FROM t ORDER BY rowid");
  ASSERT_TRUE(read);
  std::string got;
  for (auto row = read->step(); row && *row; row = read->step())
    got += fmt::format("{} {} [{}] null={}\n", read->any_text(0), read->any_text(1), read->any_text(2), read->is_null(2));
  // The NULL row prints "null  []" because length(NULL) is NULL, which any_text gives as empty,
  // and is_null alone tells it from empty text. length of 2.5 is 3 and of -7 is 2, the lengths of
  // their text forms.
  EXPECT_EQ(got,
            "text 0 [] null=false\n"
            "blob 0 [] null=false\n"
            "null  [] null=true\n"
            "real 3 [2.5] null=false\n"
            "integer 2 [-7] null=false\n");
}

}  // namespace
