// dat-tool sql on a generated spell table of 10,000 spells (names in windows-1252 and UTF-8,
// every school, floats that JSON writes as null): the spells table read back with Python's
// sqlite3 equals spell-export's document, field for field.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "archive_entries.hpp"
#include "container_fixtures.hpp"
#include "dat_builder.hpp"
#include "run_program.hpp"
#include "run_tool.hpp"
#include "spell_builder.hpp"

namespace {

using qm_test::run_program;
using qm_test::run_tool;

TEST(SqlExport, ALargeSpellTableEqualsSpellExport) {
  qm_test::TempDir dir;
  qm_test::SpellTableBuilder table;
  for (std::uint32_t id = 1; id <= 10000; ++id) {
    auto spell = qm_test::make_spell(id, fmt::format("{} {}", id % 7 ? "Bolt" : "Éclair ‘∆’", id),
                                     fmt::format("Spell {} of school {}", id, id % 5 + 1), id % 5 + 1, id % 300);
    if (id % 1000 == 0) spell.base_range_mod = std::numeric_limits<float>::infinity();
    table.add_spell(id * 3, spell);
  }
  qm_test::DatBuilder(1024, 1).add(0x0E00000E, table.build(), true).write(dir / "spells.dat");
  const auto r = run_tool({"sql", "spells.dat", "-o", "spells.sqlite", "-j", "2"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = run_tool({"spell-export", "spells.dat", "--schools", "war,life,item,creature,void", "-o", "spells.json"},
                            dir.path());
  ASSERT_EQ(doc.status, 0) << doc.err;
  const auto check = run_program({"python3", "-c", R"(
import json, sqlite3, sys
con = sqlite3.connect("file:spells.sqlite?mode=ro", uri=True)
con.row_factory = sqlite3.Row
got = {}
for r in con.execute("SELECT * FROM spells ORDER BY spell_id"):
    r = dict(r)
    r.pop("entry")
    r["raw_components"] = json.loads(r["raw_components"])
    got[str(r.pop("spell_id"))] = r
want = json.load(open("spells.json"))["spells"]
assert len(want) == 10000, len(want)
bad = [k for k in want if got.get(k) != want[k]]
assert not bad and len(got) == len(want), (len(bad), bad[:3], [got.get(k) for k in bad[:1]], [want[k] for k in bad[:1]])
texts = con.execute("SELECT count(*) FROM records_fts WHERE records_fts MATCH 'eclair'").fetchone()[0]
assert texts == sum(1 for s in want.values() if s["name"].startswith("Éclair")), texts
print("ok")
)"},
                                   {}, dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "ok\n");
}

// Files search cannot read, each refused with status 1 and the one message: one too short to be
// SQLite's read as a container (refused as list refuses it), an SQLite header over junk, a database sql did not write.
TEST(SqlSearch, RefusesFilesItCannotSearch) {
  qm_test::TempDir dir;
  qm_test::write_file(dir / "tiny.dat", {'S', 'Q', 'L'});
  std::string junk("SQLite format 3\0", 16);
  junk += std::string(200, 'x');
  qm_test::write_file(dir / "junk.sqlite", {junk.begin(), junk.end()});
  ASSERT_EQ(run_program({"sqlite3", (dir / "other.sqlite").string(), "CREATE TABLE t(x);"}).status, 0);
  const struct {
    std::string file, error;
  } cases[] = {
      {"tiny.dat", run_tool({"list", "tiny.dat"}, dir.path()).err},
      {"junk.sqlite", "Error: Cannot read \"junk.sqlite\"\n\nCaused by:\n    file is not a database\n"},
      {"other.sqlite", "Error: \"other.sqlite\" is an SQLite database without records_fts: not one dat-tool sql wrote\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto r = run_tool({"search", c.file, "frost"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
  }
}

// A record that does not decode is left out, named on standard error; both commands give the rest
// and end with status 1, so a script sees that the answer is not the whole one.
TEST(SqlSearch, ARecordThatDoesNotDecodeIsLeftOutAndTheStatusSaysSo) {
  qm_test::TempDir dir;
  qm_test::SpellTableBuilder table;
  table.add_spell(1, qm_test::make_spell(1, "Frost Bolt", "A bolt of frost"));
  qm_test::DatBuilder(1024, 1).add(0x0E00000E, table.build(), true).add(0x0E100001, {1, 2, 3}).write(dir / "a.dat");
  const auto sql = run_tool({"sql", "a.dat", "-o", "a.sqlite"}, dir.path());
  EXPECT_EQ(sql.status, 1);
  EXPECT_EQ(sql.out, "Wrote 2 entries (1 records decoded, 1 left out) to \"a.sqlite\"\n");
  EXPECT_TRUE(sql.err.starts_with("Left out entry 0E100001: ")) << sql.err;
  EXPECT_TRUE(sql.err.ends_with("\nError: 1 of 2 entries could not be read or decoded; the errors table lists them\n"))
      << sql.err;
  for (const auto& path : {"a.dat", "a.sqlite"}) {
    SCOPED_TRACE(path);
    const auto r = run_tool({"search", path, "frost"}, dir.path());
    EXPECT_EQ(r.out, "spell 00000001 name: [Frost] Bolt\nspell 00000001 description: A bolt of [frost]\n");
    if (std::string_view(path) == "a.sqlite") {  // the database knows the rows it has
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Left out entry 0E100001: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nError: 1 entry could not be read or decoded; the search left it out\n")) << r.err;
  }
}

// A namespace the archive lacks is refused before a row is written: sql leaves no file behind.
TEST(SqlExport, ANamespaceTheArchiveLacksIsRefused) {
  qm_test::TempDir dir;
  qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), true);
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"sql", "two.qma", "-o", "n.sqlite", "--namespace", "eor/nope"},
       "Error: Failed to write \"n.sqlite\"\n\nCaused by:\n    Namespace eor/nope not found in \"two.qma\"\n"},
      {{"search", "two.qma", "frost", "--namespace", "eor/nope"}, "Error: Namespace eor/nope not found in \"two.qma\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto r = run_tool(c.args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"two.qma"});  // no database, no temporary file
}

// SQLite writes its database by name, beside which it keeps its journal: a device as the output
// is refused before anything is written, and is left as it was.
TEST(SqlExport, AnOutputThatIsNotARegularFileIsRefused) {
  qm_test::TempDir dir;
  qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), true);
  const auto r = run_tool({"sql", "two.qma", "-o", "/dev/null"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Failed to write \"/dev/null\"\n\nCaused by:\n    An SQLite database is written to a regular file, "
            "not a device, pipe or socket\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
  EXPECT_EQ(qm_test::names_in(dir.path()), std::set<std::string>{"two.qma"});
}

// An output that is already a database is replaced whole: the second run's rows are not added
// to the first's.
TEST(SqlExport, ReplacesAnExistingDatabaseWhole) {
  qm_test::TempDir dir;
  qm_test::SpellTableBuilder table;
  table.add_spell(1, qm_test::make_spell(1, "Frost Bolt", "A bolt of frost"));
  qm_test::DatBuilder(1024, 1).add(0x0E00000E, table.build(), true).add(0x06000001, {1, 2, 3}).write(dir / "a.dat");
  for (int run = 0; run < 2; ++run) {
    const auto r = run_tool({"sql", "a.dat", "-o", "a.sqlite"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Wrote 2 entries (1 records decoded, 0 left out) to \"a.sqlite\"\n");
  }
  const auto counted = run_program(
      {"sqlite3", "-readonly", (dir / "a.sqlite").string(),
       "SELECT (SELECT count(*) FROM entries) || ' ' || (SELECT count(*) FROM spells) || ' ' || "
       "(SELECT value FROM meta WHERE key = 'entries')"});
  EXPECT_EQ(counted.status, 0) << counted.err;
  EXPECT_EQ(counted.out, "2 1 2\n");
}

}  // namespace
