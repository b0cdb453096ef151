// The version store from outside: the built dat-tool on stores it makes in temporary folders,
// every rebuilt file compared with its original by cmp and sha256sum, the index read back with the
// sqlite3 program, JSON checked against its schema.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_entries.hpp"
#include "container_fixtures.hpp"
#include "dat_builder.hpp"
#include "dat_patcher.hpp"
#include "lrs_encoder.hpp"
#include "json_schema_check.hpp"
#include "qma_builder.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/io_error.hpp"
#include "quillmere_dat/sha256.hpp"
#include "run_program.hpp"
#include "run_tool.hpp"
#include "store_index.hpp"

namespace {

namespace fs = std::filesystem;
using qm_test::run_program;
using qm_test::run_tool;
using qm_test::store_sql;
using qm_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

std::string hex_sha256(const Bytes& bytes) { return quillmere_dat::to_hex(quillmere_dat::sha256(bytes).value()); }
std::string hex_upper(std::string hex) {
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

std::string sha256sum(const fs::path& file) {
  auto r = run_program({"sha256sum", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

// Unused bytes before the header: a rebuild must keep them too.
void fill_preamble(Bytes& image, std::uint32_t seed) {
  const auto junk = qm_test::noise(320, seed);
  std::copy(junk.begin(), junk.end(), image.begin());
}

// Compressed and plain entries, and a freed chain whose blocks keep their stale bytes.
Bytes compressed_dat() {
  qm_test::DatBuilder b(1024, 1);
  const std::uint32_t stale = b.put_chain(qm_test::noise(2500, 9));
  b.header().free_head = stale;
  b.header().free_count = 3;
  for (std::uint32_t i = 0; i < 12; ++i)
    b.add(0x06000001 + i, i % 2 ? qm_test::prose(700 + 90 * i, i) : qm_test::noise(40 * i, i), i % 3 != 0);
  auto image = b.build();
  fill_preamble(image, 3);
  return image;
}

// Larger than the pieces a rebuilt file is read back and hashed in, so they follow one another.
Bytes large_dat() {
  qm_test::DatBuilder b(4096, 1);
  for (std::uint32_t i = 0; i < 3; ++i) b.add(0x06000001 + i, qm_test::noise((3u << 20) + 1000 * i, 20 + i));
  return b.build();
}

// A cell-style database of small blocks, chains and nodes scattered over the file.
Bytes scattered_dat() {
  qm_test::DatBuilder b(256, 2);
  b.tree_shape(3, 4).scatter(17).spread_nodes(4);
  (void)b.put_chain(qm_test::prose(900, 5));
  for (std::uint32_t i = 0; i < 60; ++i) b.add(0x3A5F0100 + i, qm_test::prose(37 * i % 1500, i), i % 2 == 0);
  return b.build();
}

// Entries a rebuild cannot place by their extents: two sharing a chain, one over the header, one
// running off the file, one whose chain loops back on itself.
Bytes tangled_dat() {
  qm_test::DatBuilder b(1024, 1);
  const std::uint32_t shared = b.put_chain(qm_test::noise(3000, 1));
  const std::uint32_t loop = b.put_chain(qm_test::noise(2000, 2));
  const std::uint32_t plain = b.put_chain(qm_test::prose(1500, 3));
  b.root(b.put_node({}, {{0, 0x01000001, shared, 3000, 0, 0},
                         {0, 0x01000002, shared, 2000, 0, 0},
                         {0, 0x01000003, 0, 700, 0, 0},
                         {0, 0x01000004, plain, 1500, 0, 0},
                         {0, 0x01000005, 0x00F00000, 20, 0, 0},
                         {0, 0x01000006, loop, 5000, 0, 0}}));
  auto image = b.build();
  qm_test::put_u32(image, loop + 1024, loop);  // its second, last block links back to its first
  return image;
}

// Several namespaces, bytes after the index, an entry whose range is the index itself and one
// past the end of the file.
Bytes odd_archive() {
  qm_test::QmaArchiveBuilder q;
  q.add("eor/cell", 1, 0xFE, qm_test::prose(400, 1));
  q.add("eor/cell", 2, 0xFE, qm_test::noise(50, 2));
  q.add("eor/portal", 1, 6, qm_test::prose(600, 3));
  q.add("eor/portal", 2, 6, qm_test::noise(70, 4));
  q.add("eor/portal", 3, 6, qm_test::noise(10, 5));
  q.add("x", 7, 1, {});
  q.trailing = qm_test::noise(33, 6);
  const auto first = qm_test::parse_qma(q.build());
  q.records()[3].offset = first.index_offset;
  q.records()[3].comp_size = 120;
  q.records()[3].size = 120;
  q.records()[4].offset = 1u << 30;
  return q.build();
}

// Two namespaces' spans, one record of the first filed under the second's label, or under a label
// that is no namespace's: readable payloads, yet records a walk reports.
Bytes misfiled_archive(std::string_view label) {
  qm_test::QmaArchiveBuilder q;
  q.add("eor/cell", 1, 0xFE, qm_test::prose(400, 11));
  q.add("eor/cell", 2, 0xFE, qm_test::noise(50, 12));
  q.add("eor/portal", 1, 6, qm_test::prose(600, 13));
  q.spans = q.derived_spans();
  q.records()[1].ns = qm_test::ns_bytes(label);
  return q.build();
}

// An entry flagged compressed whose stored bytes are no zstd frame: they are kept as an object,
// its payload recorded as damaged.
Bytes bad_frame_archive(std::uint32_t seed = 22) {
  qm_test::QmaArchiveBuilder q;
  q.add("eor/portal", 1, 6, qm_test::prose(600, 21));
  q.add("eor/portal", 2, 6, qm_test::noise(90, seed), 0x01, 500);
  return q.build();
}

struct Fixture {
  std::string name;
  Bytes bytes;
  std::uint64_t entries;
};

std::vector<Fixture> fixtures() {
  TempDir dir;
  qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), true);
  qm_test::write_archive_fixture(dir / "empty.qma", {}, true);
  qm_test::write_broken_chain_dat(dir / "broken.dat");
  return {
      {"compressed.dat", compressed_dat(), 12},
      {"large.dat", large_dat(), 3},
      {"scattered.dat", scattered_dat(), 60},
      {"tangled.dat", tangled_dat(), 6},
      {"broken.dat", qm_test::read_file(dir / "broken.dat"), 2},
      {"two.qma", qm_test::read_file(dir / "two.qma"), 6},
      {"odd.qma", odd_archive(), 6},
      {"empty.qma", qm_test::read_file(dir / "empty.qma"), 0},
      {"misfiled.qma", misfiled_archive("eor/portal"), 3},
      {"unlabelled.qma", misfiled_archive("eor\x01"), 3},
      {"bad-frame.qma", bad_frame_archive(), 2},
  };
}

const std::regex kAdded(R"(Added (\S+): (\d+) entries, (\d+) of them new to the store; (\d+) bytes added to the store
)");

TEST(StoreRoundTrip, EveryVersionChecksOutBitForBit) {
  ASSERT_TRUE(qm_test::have_program("cmp"));
  TempDir dir;
  auto init = run_tool({"store", "init", "s"}, dir.path());
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out, "Created an empty store in \"s\"\n");
  const auto all = fixtures();
  for (const auto& f : all) {
    SCOPED_TRACE(f.name);
    qm_test::write_file(dir / f.name, f.bytes);
    auto add = run_tool({"store", "add", "s", f.name, "--label", f.name, "-j", "2"}, dir.path());
    ASSERT_EQ(add.status, 0) << add.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(add.out, m, kAdded)) << add.out;
    EXPECT_EQ(m[1], f.name);
    EXPECT_EQ(std::stoull(m[2]), f.entries);
  }
  // Every original removed first: what comes back comes from the store alone.
  for (const auto& f : all) fs::rename(dir / f.name, dir / (f.name + ".orig"));
  fs::create_directory(dir / "out");
  for (const auto& f : all) {
    SCOPED_TRACE(f.name);
    auto out = run_tool({"store", "checkout", "s", f.name, "-o", "out/" + f.name}, dir.path());
    ASSERT_EQ(out.status, 0) << out.err;
    const auto digest = sha256sum(dir / (f.name + ".orig"));
    EXPECT_EQ(out.out, fmt::format("Wrote {} to \"out/{}\" ({} bytes, SHA-256 {})\n", f.name, f.name, f.bytes.size(), digest));
    EXPECT_EQ(run_program({"cmp", (dir / (f.name + ".orig")).string(), (dir / "out" / f.name).string()}).status, 0);
    EXPECT_EQ(sha256sum(dir / "out" / f.name), digest);
  }
  EXPECT_EQ(qm_test::names_in(dir / "out").size(), all.size());  // and no temporary file
  // A version any record or payload of which a walk reports has no recorded walk.
  EXPECT_EQ(store_sql(dir / "s", "SELECT label FROM versions WHERE walk IS NULL ORDER BY id"),
            "tangled.dat\nbroken.dat\nodd.qma\nmisfiled.qma\nunlabelled.qma\nbad-frame.qma\n");
  EXPECT_EQ(store_sql(dir / "s", "SELECT e.id, e.object IS NOT NULL, e.payload_sha256 IS NOT NULL FROM entries e JOIN versions v "
                                 "ON v.id = e.version WHERE v.label = 'bad-frame.qma' ORDER BY e.seq"),
            "1|1|1\n2|1|0\n");
  auto verify = run_tool({"store", "verify", "s"}, dir.path());
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_TRUE(verify.out.ends_with(fmt::format(" objects and {} versions: 0 objects and 0 versions damaged\n", all.size())))
      << verify.out;
  // The archive of no entries has no namespace either: the log says so.
  auto log = run_tool({"store", "log", "s"}, dir.path());
  EXPECT_EQ(log.status, 0) << log.err;
  EXPECT_NE(log.out.find("\nempty.qma\n  Source:      empty.qma\n  Kind:        QMA\n  Namespaces:  (none)\n"
                         "  Entries:     0 (added 0, removed 0, changed 0)\n"),
            std::string::npos)
      << log.out;
}

// A pipe cannot be read back: the rebuild goes to an unnamed file first, and into the pipe once
// checked.
TEST(StoreRoundTrip, ACheckoutIntoAPipeIsCheckedBeforeItIsWritten) {
  TempDir dir;
  qm_test::write_file(dir / "a.dat", compressed_dat());
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"store", "add", "s", "a.dat", "--label", "v"}, dir.path()).status, 0);
  auto r = run_program({"bash", "-c",
                        fmt::format("mkfifo pipe && {{ cat pipe > got & }} && {} store checkout s v -o pipe && wait",
                                    qm_test::shell_tool())},
                       {}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Wrote v to \"pipe\" ({} bytes, SHA-256 {})\n", fs::file_size(dir / "a.dat"),
                               sha256sum(dir / "a.dat")));
  EXPECT_EQ(qm_test::read_file(dir / "got"), qm_test::read_file(dir / "a.dat"));
}

// What a rebuild cannot place by extents stays in the skeleton: no object, yet exact.
TEST(StoreRoundTrip, EntriesThatCannotBePlacedKeepTheirBytesInTheSkeleton) {
  TempDir dir;
  qm_test::write_file(dir / "tangled.dat", tangled_dat());
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"store", "add", "s", "tangled.dat"}, dir.path()).status, 0);
  EXPECT_EQ(store_sql(dir / "s", "SELECT printf('%08X', id), object IS NOT NULL, payload_sha256 IS NOT NULL FROM entries ORDER BY seq"),
            "01000001|0|1\n"   // shares its blocks with 01000002
            "01000002|0|1\n"
            "01000003|0|1\n"   // lies over the header
            "01000004|1|1\n"
            "01000005|0|0\n"   // runs off the file: damaged
            "01000006|0|1\n"); // loops; its payload reads on
  // A damaged entry leaves the version without a recorded walk: a comparison rebuilds it.
  EXPECT_EQ(store_sql(dir / "s", "SELECT walk IS NULL FROM versions"), "1\n");
  // History shows the damaged entry as such; neither it nor an entry kept in the skeleton changes
  // in the same file added again.
  ASSERT_EQ(run_tool({"store", "add", "s", "tangled.dat", "--label", "again"}, dir.path()).status, 0);
  auto first = store_sql(dir / "s", "SELECT label FROM versions WHERE id = 1");
  first.pop_back();
  for (const auto& [id, step] :
       {std::pair{"0x01000005", "damaged          20"},
        std::pair{"0x01000001", "bbd2878f38ce9779d4a4b93eafce8f33164130da5bb8b339a3ff0420ce4e3029        3000"}}) {
    auto h = run_tool({"store", "history", "s", id}, dir.path());
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_EQ(h.out, fmt::format("{}  added    {}  Model (OBJ) (0x00000001)\n", first, step)) << id;
  }
  // A row that the skeleton does not bear out fails the rebuild, naming the entry.
  struct Case {
    std::string sql, err;
  };
  const std::vector<Case> cases = {
      {"UPDATE entries SET object = (SELECT max(id) FROM objects) WHERE id = 0x01000005",
       "    0: The skeleton of again does not place entry 01000005\n    1: IO error: failed to fill whole buffer\n"
       "    2: failed to fill whole buffer\n"},
      {"UPDATE entries SET id = 0x01000007 WHERE id = 0x01000004",
       "    The skeleton of again does not list the recorded entries: at entry 3, it has 01000004 where the store has "
       "01000007\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    fs::remove_all(dir / "d");
    fs::copy(dir / "s", dir / "d", fs::copy_options::recursive);
    store_sql(dir / "d", c.sql + " AND version = 2");
    auto out = run_tool({"store", "checkout", "d", "again", "-o", "again.dat"}, dir.path());
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, "Error: Cannot rebuild again from store \"d\"\n\nCaused by:\n" + c.err);
    EXPECT_FALSE(fs::exists(dir / "again.dat"));
  }
}

// Two stored versions compare by the payload digests their index recorded: diff gives what it
// gives for the files, with the packs gone. What needs the payloads or the file (--records, a
// file on the other side, a version whose walk was not recorded whole) rebuilds as before.
TEST(StoreDiff, TwoVersionsCompareByTheirRecordedDigestsUnrebuilt) {
  TempDir dir;
  auto entries = qm_test::portal_fixture_entries();
  qm_test::write_dat_fixture(dir / "a.dat", entries, 1024, 1);
  entries[2].payload.push_back('!');
  entries[3].type_id ^= 1;
  entries.erase(entries.begin() + 5);
  entries.push_back({0x0F000001, 0x0F, {'n', 'e', 'w'}, false});
  qm_test::write_dat_fixture(dir / "b.dat", entries, 1024, 1);
  auto members = qm_test::two_namespace_entries();
  qm_test::write_archive_fixture(dir / "x.qma", members, true);
  members[1].payload.assign(members[1].payload.rbegin(), members[1].payload.rend());
  members.pop_back();
  qm_test::write_archive_fixture(dir / "y.qma", members, true);
  qm_test::write_file(dir / "t.dat", tangled_dat());
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  for (const auto* name : {"a.dat", "b.dat", "x.qma", "y.qma", "t.dat"})
    ASSERT_EQ(run_tool({"store", "add", "s", name, "--label", name}, dir.path()).status, 0) << name;
  // As an older dat-tool records a version: no walk, no payload sizes.
  ASSERT_EQ(run_tool({"store", "add", "s", "a.dat", "--label", "old"}, dir.path()).status, 0);
  store_sql(dir / "s", "UPDATE versions SET walk = NULL WHERE label = 'old';"
                       "UPDATE entries SET payload_size = NULL WHERE version = (SELECT id FROM versions WHERE label = 'old')");
  EXPECT_EQ(store_sql(dir / "s", "SELECT label FROM versions WHERE walk IS NULL ORDER BY id"), "t.dat\nold\n");

  struct Case {
    std::vector<std::string> args;  // "@NAME" stands for the version NAME and for the file NAME
    bool recorded;                  // answered from the index alone
  };
  const std::vector<Case> cases = {
      {{"@a.dat", "@b.dat"}, true},
      {{"@b.dat", "@a.dat", "--json"}, true},
      {{"@a.dat", "@a.dat"}, true},
      {{"@a.dat", "@b.dat", "--ids", "0x06000000-0x0FFFFFFF", "-j", "3"}, true},
      {{"@x.qma", "@y.qma"}, true},
      {{"@y.qma", "@x.qma", "--json", "--namespace", "eor/portal"}, true},
      {{"@x.qma", "@y.qma", "--namespace", "eor/none"}, true},
      {{"@a.dat", "@x.qma", "--namespace", "eor/portal"}, true},
      {{"@a.dat", "@b.dat", "--records"}, false},
      {{"@t.dat", "@t.dat"}, false},
      {{"@t.dat", "@a.dat"}, false},
  };
  const auto as = [](const std::vector<std::string>& args, bool version) {
    std::vector<std::string> out = {"diff"};
    for (const auto& a : args) out.push_back(!a.starts_with('@') ? a : version ? "s" + a : a.substr(1));
    return out;
  };
  for (bool packs_there : {true, false}) {
    if (!packs_there) fs::rename(dir / "s" / "packs", dir / "packs.away");
    for (const auto& c : cases) {
      const auto by_version = as(c.args, true);
      SCOPED_TRACE(fmt::format("{}, packs {}", fmt::join(by_version, " "), packs_there ? "there" : "gone"));
      const auto want = run_tool(as(c.args, false), dir.path());
      const auto got = run_tool(by_version, dir.path());
      if (packs_there || c.recorded) {
        // A message naming a file names the version in its place.
        const auto named = [](std::string text) {
          for (const auto* name : {"a.dat", "b.dat", "x.qma", "y.qma", "t.dat"}) {
            const std::string from = fmt::format("\"{}\"", name), to = fmt::format("\"s@{}\"", name);
            for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
              text.replace(at, from.size(), to);
          }
          return text;
        };
        EXPECT_EQ(got.status, want.status) << got.err;
        EXPECT_EQ(got.out, named(want.out));
        EXPECT_EQ(got.err, named(want.err));
      } else {
        EXPECT_EQ(got.status, 2);
        EXPECT_NE(got.err.find("Cannot rebuild"), std::string::npos) << got.err;
      }
    }
  }
  // A version without its walk rebuilds: with the packs back, the same report as its file's.
  fs::rename(dir / "packs.away", dir / "s" / "packs");
  const auto old = run_tool({"diff", "s@old", "s@b.dat", "--json"}, dir.path());
  EXPECT_EQ(old.status, 1) << old.err;
  EXPECT_EQ(old.out, run_tool({"diff", "a.dat", "b.dat", "--json"}, dir.path()).out);
}

// The recorded walk is read only when its rows agree with it: rows that disagree (or say too
// little) leave the version to be rebuilt, which gives the files' report with the packs there and
// fails without them; rows that cannot be read at all are a damaged index. Versions of a dataset
// without a namespace label compare unrebuilt as labelled ones do.
TEST(StoreDiff, ARecordedWalkIsUsedOnlyWhenItsRowsAgree) {
  TempDir dir;
  auto entries = qm_test::portal_fixture_entries();
  qm_test::write_dat_fixture(dir / "a.dat", entries, 1024, 1);
  qm_test::write_dat_fixture(dir / "o.dat", entries, 1024, 5);  // no namespace label
  entries[2].payload.push_back('!');
  entries.erase(entries.begin() + 5);
  qm_test::write_dat_fixture(dir / "b.dat", entries, 1024, 1);
  qm_test::write_dat_fixture(dir / "p.dat", entries, 1024, 5);
  ASSERT_EQ(run_tool({"store", "init", "clean"}, dir.path()).status, 0);
  for (const auto* name : {"a.dat", "b.dat", "o.dat", "p.dat"})
    ASSERT_EQ(run_tool({"store", "add", "clean", name, "--label", name}, dir.path()).status, 0) << name;
  ASSERT_EQ(store_sql(dir / "clean", "SELECT walk FROM versions WHERE label = 'o.dat'"),
            "{\"entry_count\":9,\"namespaced\":false,\"groups\":[[null,9]]}\n");

  enum Outcome { Recorded, Rebuilt, Damaged };
  struct Case {
    std::string what;
    std::string sql;  // run on the index; "{a}" is version a.dat's id, "{o}" o.dat's
    Outcome outcome;
    std::string err;  // what a damaged index says is wrong
  };
  const auto walk = [](const std::string& set) { return "UPDATE versions SET walk = " + set + " WHERE id = {a}"; };
  const auto entry = [](const std::string& set) { return "UPDATE entries SET " + set + " WHERE version = {a} AND seq = 1"; };
  const std::vector<Case> cases = {
      {"nothing changed", "", Recorded, ""},
      {"no entry count", walk("json_remove(walk, '$.entry_count')"), Rebuilt, ""},
      {"no namespacing", walk("json_remove(walk, '$.namespaced')"), Rebuilt, ""},
      {"not JSON", walk("'{'"), Rebuilt, ""},
      {"a group without its label", walk("json_set(walk, '$.groups[0][0]', json('null'))"), Rebuilt, ""},
      {"a group of more entries", walk("json_set(walk, '$.groups[0][1]', 10)"), Rebuilt, ""},
      {"a group of fewer entries", walk("json_set(walk, '$.groups[0][1]', 8)"), Rebuilt, ""},
      {"an entry without its payload's digest", entry("payload_sha256 = NULL"), Rebuilt, ""},
      {"an entry without its payload's size", entry("payload_size = NULL"), Rebuilt, ""},
      {"an entry without its namespace", entry("namespace = NULL"), Rebuilt, ""},
      {"an entry of another namespace", entry("namespace = 'eor/cell'"), Rebuilt, ""},
      {"an entry with a namespace its group lacks",
       "UPDATE entries SET namespace = 'eor/portal' WHERE version = {o} AND seq = 1", Rebuilt, ""},
      {"a namespacing of 2", walk("json_set(walk, '$.namespaced', 2)"), Damaged, "a version's namespacing is 2, outside 0 to 1"},
      {"a group's label a number", walk("json_set(walk, '$.groups[0][0]', 7)"), Damaged, "a namespace's label is not text"},
      {"a group's count as text", walk("json_set(walk, '$.groups[0][1]', 'nine')"), Damaged, "a namespace's entry count is not an integer"},
      {"an entry's namespace as bytes", entry("namespace = x'00'"), Damaged, "an entry's namespace is not text"},
      {"an entry's ID as text", entry("id = 'x'"), Damaged, "an entry's ID is not an integer"},
      {"a negative stored size", entry("stored_size = -1"), Damaged, "an entry's stored size is -1, outside 0 to 4294967295"},
      {"a payload digest of 2 bytes", entry("payload_sha256 = x'0102'"), Damaged, "an entry's payload SHA-256 is not a SHA-256 digest of 32 bytes"},
      {"a negative payload size", entry("payload_size = -1"), Damaged, "an entry's payload size is -1, outside 0 to 9223372036854775807"},
  };
  const auto id_of = [&](const std::string& label) {
    auto id = store_sql(dir / "clean", "SELECT id FROM versions WHERE label = '" + label + "'");
    id.pop_back();
    return id;
  };
  const auto with_ids = [&](std::string sql) {
    for (const auto& [from, label] : {std::pair{"{a}", "a.dat"}, std::pair{"{o}", "o.dat"}})
      for (auto at = sql.find(from); at != std::string::npos; at = sql.find(from)) sql.replace(at, 3, id_of(label));
    return sql;
  };
  const auto named = [](std::string text) {
    for (const auto* name : {"a.dat", "b.dat", "o.dat", "p.dat"}) {
      const std::string from = fmt::format("\"{}\"", name), to = fmt::format("\"s@{}\"", name);
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    }
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "s");
    fs::copy(dir / "clean", dir / "s", fs::copy_options::recursive);
    if (!c.sql.empty()) store_sql(dir / "s", with_ids(c.sql));
    for (const auto& [old_name, new_name] : {std::pair{"a.dat", "b.dat"}, std::pair{"p.dat", "o.dat"}}) {
      SCOPED_TRACE(old_name);
      const auto want = run_tool({"diff", old_name, new_name, "--json"}, dir.path());
      ASSERT_EQ(want.status, 1) << want.err;
      const std::vector<std::string> args = {"diff", fmt::format("s@{}", old_name), fmt::format("s@{}", new_name), "--json"};
      const auto got = run_tool(args, dir.path());
      // The version each case changes is the first of its pair or the second.
      const bool changed = c.sql.find(std::string_view(old_name).substr(0, 1) == "a" ? "{a}" : "{o}") != std::string::npos;
      if (c.outcome == Damaged && changed) {
        EXPECT_EQ(got.status, 2);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "Error: The store's index \"s/store.sqlite\" cannot be read\n\nCaused by:\n    The store's index is damaged: " +
                                c.err + "\n");
        continue;
      }
      EXPECT_EQ(got.status, 1) << got.err;
      EXPECT_EQ(got.out, named(want.out));
      EXPECT_EQ(got.err, "");
      // Without the packs only what is answered from the index alone still compares.
      fs::rename(dir / "s" / "packs", dir / "s" / "gone");
      const auto unpacked = run_tool(args, dir.path());
      fs::rename(dir / "s" / "gone", dir / "s" / "packs");
      if (c.outcome == Rebuilt && changed) {
        EXPECT_EQ(unpacked.status, 2);
        EXPECT_TRUE(unpacked.err.starts_with("Error: Cannot rebuild ")) << unpacked.err;
      } else {
        EXPECT_EQ(unpacked.status, 1) << unpacked.err;
        EXPECT_EQ(unpacked.out, got.out);
      }
    }
  }
}

// A store an older dat-tool made has neither versions.walk nor entries.payload_size: its versions
// compare by rebuilding, and its next add gives it both columns, leaving the older versions
// without a walk and the new one with its own.
TEST(StoreDiff, AStoreFromBeforeRecordedWalksRebuildsAndGainsThemWithItsNextAdd) {
  TempDir dir;
  auto entries = qm_test::portal_fixture_entries();
  qm_test::write_dat_fixture(dir / "a.dat", entries, 1024, 1);
  entries[2].payload.push_back('!');
  qm_test::write_dat_fixture(dir / "b.dat", entries, 1024, 1);
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  for (const auto* name : {"a.dat", "b.dat"})
    ASSERT_EQ(run_tool({"store", "add", "s", name, "--label", name}, dir.path()).status, 0) << name;
  store_sql(dir / "s", "ALTER TABLE versions DROP COLUMN walk; ALTER TABLE entries DROP COLUMN payload_size");
  const auto want = run_tool({"diff", "a.dat", "b.dat"}, dir.path());
  ASSERT_EQ(want.status, 1);
  const auto diff = [&](const char* old_label, const char* new_label) {
    return run_tool({"diff", fmt::format("s@{}", old_label), fmt::format("s@{}", new_label)}, dir.path());
  };
  EXPECT_EQ(diff("a.dat", "b.dat").out, want.out);
  fs::rename(dir / "s" / "packs", dir / "packs.away");
  const auto unpacked = diff("a.dat", "b.dat");
  EXPECT_EQ(unpacked.status, 2);
  EXPECT_TRUE(unpacked.err.starts_with("Error: Cannot rebuild a.dat from store \"s\"\n")) << unpacked.err;
  fs::rename(dir / "packs.away", dir / "s" / "packs");

  auto add = run_tool({"store", "add", "s", "a.dat", "--label", "again"}, dir.path());
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(store_sql(dir / "s", "SELECT label, walk IS NOT NULL FROM versions ORDER BY id"), "a.dat|0\nb.dat|0\nagain|1\n");
  EXPECT_EQ(store_sql(dir / "s", "SELECT version, count(payload_size) FROM entries GROUP BY version ORDER BY version"),
            "1|0\n2|0\n3|9\n");
  EXPECT_EQ(diff("again", "b.dat").out, want.out);
  EXPECT_EQ(run_tool({"store", "verify", "s"}, dir.path()).status, 0);
}

TEST(StoreDedup, AddingTheSameFileAgainAddsNoObjectAndNoPackBytes) {
  TempDir dir;
  qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  auto first = run_tool({"store", "add", "s", "portal.dat", "--label", "a"}, dir.path());
  ASSERT_EQ(first.status, 0) << first.err;
  const auto objects = store_sql(dir / "s", "SELECT count(*), sum(length) FROM objects");
  const auto packs = qm_test::files_under(dir / "s" / "packs");
  auto again = run_tool({"store", "add", "s", "portal.dat", "--label", "b"}, dir.path());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Added b: 9 entries, 0 of them new to the store; 0 bytes added to the store\n");
  EXPECT_EQ(store_sql(dir / "s", "SELECT count(*), sum(length) FROM objects"), objects);
  EXPECT_EQ(qm_test::files_under(dir / "s" / "packs"), packs);
  const auto pack_size = std::stoull(store_sql(dir / "s", "SELECT size FROM packs"));
  EXPECT_EQ(store_sql(dir / "s", "SELECT label, added, removed, changed, new_entries, new_bytes FROM versions ORDER BY id"),
            fmt::format("a|9|0|0|9|{}\nb|0|0|0|0|0\n", pack_size));

  // One changed entry: its new bytes, and the skeleton chunk whose zeroed range moved, if any.
  auto entries = qm_test::portal_fixture_entries();
  entries[2].payload.push_back('!');
  qm_test::write_dat_fixture(dir / "portal.dat", entries, 1024, 1);
  auto changed = run_tool({"store", "add", "s", "portal.dat", "--label", "c"}, dir.path());
  ASSERT_EQ(changed.status, 0) << changed.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(changed.out, m, kAdded)) << changed.out;
  EXPECT_EQ(m[3], "1");
  EXPECT_EQ(store_sql(dir / "s", "SELECT added, removed, changed FROM versions WHERE label = 'c'"), "0|0|1\n");
}

// Entries of one payload, in one file, are one object, written once; both rebuild, as does an
// empty one beside them.
TEST(StoreDedup, EntriesOfOnePayloadInOneFileShareOneObject) {
  TempDir dir;
  const Bytes same = qm_test::prose(3000, 7);
  qm_test::write_dat_fixture(dir / "twice.dat",
                             {{0x06000001, 6, same, false}, {0x06000002, 6, qm_test::noise(500, 8), false},
                              {0x06000003, 6, same, false}, {0x06000004, 6, {}, false}},
                             1024, 1);
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  auto add = run_tool({"store", "add", "s", "twice.dat", "--label", "v"}, dir.path());
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_TRUE(add.out.starts_with("Added v: 4 entries, 4 of them new to the store; ")) << add.out;
  EXPECT_EQ(store_sql(dir / "s", "SELECT printf('%08X', e.id), o.raw_size FROM entries e JOIN objects o ON o.id = e.object "
                                 "ORDER BY e.object, e.id"),
            "06000001|3000\n06000003|3000\n06000002|500\n06000004|0\n");
  EXPECT_EQ(store_sql(dir / "s", "SELECT count(*) FROM objects WHERE raw_size = 3000"), "1\n");
  auto out = run_tool({"store", "checkout", "s", "v", "-o", "v.dat"}, dir.path());
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(qm_test::read_file(dir / "v.dat"), qm_test::read_file(dir / "twice.dat"));
}

// What an add that died left in packs/ goes with the next add: a pack the index does not name and
// a temporary file of a pack. Whatever only resembles them stays.
TEST(StoreDedup, TheNextAddRemovesOnlyWhatADeadAddLeftInPacks) {
  TempDir dir;
  qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
  qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), true);
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  // An add makes packs/ again when it is gone.
  fs::remove(dir / "s" / "packs");
  ASSERT_EQ(run_tool({"store", "add", "s", "portal.dat"}, dir.path()).status, 0);
  const std::vector<std::pair<std::string, bool>> strays = {
      {"0000000000000007.pack", false},                // unnamed by the index
      {".0000000000000007.pack.a1b2c3.tmp", false},    // a pack being written
      {".0000000000000001.pack.tmp", false},
      {"000000000000000A.pack", true},                 // not a pack's name: upper case
      {"00000000000000zz.pack", true},
      {"ffffffffffffffff.pack", true},                 // past the largest ID
      {"8000000000000000.pack", true},
      {"0000000000000007.pack~", true},
      {"000000000007.pack", true},
      {".0000000000000007.pack", true},
      {".notes.tmp", true},
      {".000000000000zzzz.pack.a1b2c3.tmp", true},
      {".0000000000000007.pack.a1b2c3.tm", true},
      {"README", true},
  };
  std::set<std::string> kept = {"0000000000000001.pack", "0000000000000002.pack"};
  for (const auto& [name, stays] : strays) {
    qm_test::write_file(dir / "s" / "packs" / name, {'x'});
    if (stays) kept.insert(name);
  }
  auto add = run_tool({"store", "add", "s", "two.qma"}, dir.path());
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(qm_test::names_in(dir / "s" / "packs"), kept);
  EXPECT_EQ(run_tool({"store", "verify", "s"}, dir.path()).status, 0);
}

// A store's version is a container like any other: added back into its own store it is all
// known objects; added to another store it is the same file there.
TEST(StoreDedup, AVersionAddedFromAStoreIsTheSameFile) {
  TempDir dir;
  qm_test::write_file(dir / "a.dat", compressed_dat());
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"store", "init", "t"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"store", "add", "s", "a.dat", "--label", "v"}, dir.path()).status, 0);
  auto again = run_tool({"store", "add", "s", "s@v", "--label", "w"}, dir.path());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Added w: 12 entries, 0 of them new to the store; 0 bytes added to the store\n");
  auto other = run_tool({"store", "add", "t", "s@v", "--label", "v"}, dir.path());
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_TRUE(other.out.starts_with("Added v: 12 entries, 12 of them new to the store; ")) << other.out;
  EXPECT_EQ(store_sql(dir / "t", "SELECT source_name, hex(sha256) FROM versions"),
            store_sql(dir / "s", "SELECT 's@v', hex(sha256) FROM versions WHERE label = 'v'"));
  for (const auto* store : {"s", "t"}) {
    SCOPED_TRACE(store);
    const auto out = dir / fmt::format("{}.dat", store);
    auto r = run_tool({"store", "checkout", store, store == std::string_view("s") ? "w" : "v", "-o", out.string()}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qm_test::read_file(out), qm_test::read_file(dir / "a.dat"));
    EXPECT_EQ(run_tool({"store", "verify", store}, dir.path()).status, 0);
  }
}

TEST(StoreDedup, TheStoreIsTheSameForAnyNumberOfJobs) {
  TempDir dir;
  qm_test::write_file(dir / "a.dat", scattered_dat());
  qm_test::write_archive_fixture(dir / "b.qma", qm_test::two_namespace_entries(), true);
  for (const char* jobs : {"1", "3"}) {
    const std::string store = std::string("s") + jobs;
    ASSERT_EQ(run_tool({"store", "init", store}, dir.path()).status, 0);
    for (const char* file : {"a.dat", "b.qma"})
      ASSERT_EQ(run_tool({"store", "add", store, file, "-j", jobs}, dir.path()).status, 0) << file;
  }
  const char* content =
      "SELECT hex(sha256), raw_size, pack, offset, length, encoding FROM objects ORDER BY id;"
      "SELECT version, seq, object FROM chunks ORDER BY version, seq;"
      "SELECT version, seq, namespace, id, type, size, stored_size, flags, object, hex(payload_sha256) FROM entries "
      "ORDER BY version, seq;"
      "SELECT label, kind, dataset, namespaces, entries, file_size, hex(sha256), added, new_entries, new_bytes FROM versions;";
  EXPECT_EQ(store_sql(dir / "s1", content), store_sql(dir / "s3", content));
  EXPECT_EQ(qm_test::files_under(dir / "s1" / "packs"), qm_test::files_under(dir / "s3" / "packs"));
}

// Three versions of one archive's dataset, a database of another dataset between them, and the
// entries' changes worked out by a model of what each version holds.
struct ModelEntry {
  std::uint32_t type;
  Bytes payload;
};
using Model = std::map<std::pair<std::string, std::uint32_t>, ModelEntry>;

void write_model(const fs::path& path, const Model& m) {
  std::vector<qm_test::ArchiveEntry> entries;
  for (const auto& [key, e] : m) entries.push_back({key.first, key.second, e.type, 0, e.payload});
  qm_test::write_archive_fixture(path, entries, true);
}

TEST(StoreLogAndHistory, FollowAModelOfThreeVersions) {
  TempDir dir;
  const Bytes p1 = qm_test::prose(800, 1), p1b = qm_test::prose(810, 11), p2 = qm_test::noise(60, 2),
              p3 = qm_test::prose(300, 3), p4 = qm_test::noise(20, 4), c1 = qm_test::prose(100, 5);
  const std::vector<std::pair<std::string, Model>> versions = {
      {"v1", {{{"eor/portal", 1}, {6, p1}}, {{"eor/portal", 2}, {6, p2}}, {{"eor/portal", 3}, {6, p3}}, {{"eor/cell", 1}, {0xFE, c1}}}},
      {"v2", {{{"eor/portal", 1}, {6, p1b}}, {{"eor/portal", 2}, {6, p2}}, {{"eor/portal", 4}, {6, p4}}, {{"eor/cell", 1}, {0xFE, c1}}}},
      {"v3", {{{"eor/portal", 1}, {6, p1b}}, {{"eor/portal", 2}, {7, p2}}, {{"eor/portal", 3}, {6, p3}}, {{"eor/cell", 1}, {0xFE, c1}}}},
  };
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
  for (std::size_t i = 0; i < versions.size(); ++i) {
    // One file name for every version of the archive, as a patched game has it; a copy of each
    // keeps its digest for the log.
    write_model(dir / "game.qma", versions[i].second);
    fs::copy_file(dir / "game.qma", dir / (versions[i].first + ".qma"));
    ASSERT_EQ(run_tool({"store", "add", "s", "game.qma", "--label", versions[i].first}, dir.path()).status, 0);
    if (i == 0) {
      ASSERT_EQ(run_tool({"store", "add", "s", "portal.dat", "--label", "dat"}, dir.path()).status, 0);
    }
  }

  // The log by the model: each version's entries against the one before it of its dataset.
  std::string want_log;
  const Model none;
  auto block = [&](const std::string& label, const fs::path& file, const std::string& kind, const std::string& namespaces,
                   std::uint64_t entries, std::uint64_t added, std::uint64_t removed, std::uint64_t changed) {
    want_log += fmt::format(
        "{}{}\n  Source:      {}\n  Kind:        {}\n  Namespaces:  {}\n  Entries:     {} (added {}, removed {}, "
        "changed {})\n  File size:   {}\n  SHA-256:     {}\n",
        want_log.empty() ? "" : "\n", label, file.filename().string() == "portal.dat" ? "portal.dat" : "game.qma", kind,
        namespaces, entries, added, removed, changed, fs::file_size(dir / file), sha256sum(dir / file));
  };
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const Model& before = i ? versions[i - 1].second : none;
    const Model& now = versions[i].second;
    std::uint64_t added = 0, removed = 0, changed = 0;
    for (const auto& [key, e] : now) {
      auto it = before.find(key);
      if (it == before.end()) ++added;
      else if (it->second.type != e.type || it->second.payload != e.payload) ++changed;
    }
    for (const auto& [key, e] : before) removed += !now.contains(key);
    block(versions[i].first, versions[i].first + ".qma", "QMA", "eor/cell, eor/portal", now.size(), added, removed, changed);
    if (i == 0) block("dat", "portal.dat", "DAT", "eor/portal", 9, 9, 0, 0);
  }
  auto log = run_tool({"store", "log", "s"}, dir.path());
  ASSERT_EQ(log.status, 0) << log.err;
  // New bytes and times vary; their lines are checked for their form.
  const std::regex varying(R"(  New:         \d+ entries, \d+ bytes\n  Added at:    \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)");
  EXPECT_EQ(std::regex_replace(log.out, varying, ""), want_log);
  EXPECT_EQ(std::distance(std::sregex_iterator(log.out.begin(), log.out.end(), varying), std::sregex_iterator()), 4);
  auto log_json = run_tool({"store", "log", "s", "--json"}, dir.path());
  ASSERT_EQ(log_json.status, 0);
  auto valid = qm_test::validate_json("store-log", log_json.out);
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;

  // Each entry's history by the model: where it appeared, changed or went, in its dataset only.
  for (const auto& key : {std::pair<std::string, std::uint32_t>{"eor/portal", 1}, {"eor/portal", 2}, {"eor/portal", 3},
                          {"eor/portal", 4}, {"eor/cell", 1}}) {
    std::string want;
    std::optional<ModelEntry> before;
    for (const auto& [label, model] : versions) {
      auto it = model.find(key);
      const std::optional<ModelEntry> now = it == model.end() ? std::nullopt : std::optional(it->second);
      const char* change = !before && now ? "added" : before && !now ? "removed"
                           : before && now && (before->type != now->type || before->payload != now->payload) ? "changed"
                                                                                                               : nullptr;
      if (change && now)
        want += fmt::format("{}  {:<7}  {}  {:>10}  {}\n", label, change, hex_sha256(now->payload), now->payload.size(),
                            quillmere_dat::format_type_label(now->type));
      else if (change)
        want += fmt::format("{}  {}\n", label, change);
      before = now;
    }
    auto h = run_tool({"store", "history", "s", std::to_string(key.second), "--namespace", key.first}, dir.path());
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_EQ(h.out, want) << key.first << ":" << key.second;
    auto hj = run_tool({"store", "history", "s", std::to_string(key.second), "--namespace", key.first, "--json"}, dir.path());
    auto v = qm_test::validate_json("store-history", hj.out);
    EXPECT_EQ(v.status, 0) << v.out << v.err << hj.out;
  }

  // An ID of one namespace needs none named; one of several does.
  auto only = run_tool({"store", "history", "s", "0x4"}, dir.path());
  EXPECT_EQ(only.status, 0) << only.err;
  EXPECT_TRUE(only.out.starts_with("v2  added")) << only.out;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> failures = {
      {{"store", "history", "s", "1"}, "Error: ID 00000001 is in several namespaces (eor/cell, eor/portal): name one with --namespace\n"},
      {{"store", "history", "s", "0x99"}, "Error: No version in store \"s\" holds 00000099\n"},
      {{"store", "history", "s", "xyz"}, "Error: invalid digit found in string\n"},
      {{"store", "history", "s", "1", "--namespace", "eor/none"}, "Error: No version in store \"s\" holds eor/none:00000001\n"},
  };
  for (const auto& c : failures) {
    auto r = run_tool(c.args, dir.path());
    EXPECT_EQ(r.status, 1) << c.args[3];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  auto dat = run_tool({"store", "history", "s", "0x0E00000E"}, dir.path());
  EXPECT_TRUE(dat.out.starts_with("dat  added")) << dat.out << dat.err;
}

// An entry whose stored bytes are those of the version before has that version's payload only
// while its record reads them the same way: the same bytes stored raw where they were LRS-encoded
// are a payload of their own.
TEST(StoreLogAndHistory, StoredBytesKeptUnderOtherFlagsAreReadAgain) {
  TempDir dir;
  const Bytes payload = qm_test::prose(6000, 5);
  const Bytes stored = qm_test::lrs_compress(payload);
  ASSERT_NE(stored, payload);
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  const auto add = [&](const char* label, bool compressed) {
    qm_test::DatBuilder b(1024, 1);
    b.add(0x06000001, compressed ? payload : stored, compressed);
    b.add(0x06000002, qm_test::prose(500, 6), false);
    b.write(dir / "portal.dat");
    auto r = run_tool({"store", "add", "s", "portal.dat", "--label", label}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
  };
  add("v1", true);
  add("v2", true);
  add("v3", false);
  add("v4", true);
  EXPECT_EQ(store_sql(dir / "s", "SELECT e.version, hex(e.payload_sha256), e.payload_size, e.flags & 1 FROM entries e "
                                 "WHERE e.id = 0x06000001 ORDER BY e.version"),
            fmt::format("1|{0}|6000|1\n2|{0}|6000|1\n3|{1}|{2}|0\n4|{0}|6000|1\n", hex_upper(hex_sha256(payload)),
                        hex_upper(hex_sha256(stored)), stored.size()));
  // One object all along: the stored bytes never changed.
  EXPECT_EQ(store_sql(dir / "s", "SELECT count(DISTINCT object) FROM entries WHERE id = 0x06000001"), "1\n");
}

// A damaged payload has no digest: history tells its changes by its stored bytes.
TEST(StoreLogAndHistory, ADamagedEntryChangesWhenItsStoredBytesDo) {
  TempDir dir;
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  for (const auto& [label, seed] : {std::pair{"v1", 22u}, std::pair{"v2", 22u}, std::pair{"v3", 23u}, std::pair{"v4", 22u}}) {
    qm_test::write_file(dir / "a.qma", bad_frame_archive(seed));
    ASSERT_EQ(run_tool({"store", "add", "s", "a.qma", "--label", label}, dir.path()).status, 0) << label;
  }
  auto h = run_tool({"store", "history", "s", "2"}, dir.path());
  EXPECT_EQ(h.status, 0) << h.err;
  EXPECT_EQ(h.out,
            "v1  added    damaged         500  Texture (DDS/JPG) (0x00000006)\n"
            "v3  changed  damaged         500  Texture (DDS/JPG) (0x00000006)\n"
            "v4  changed  damaged         500  Texture (DDS/JPG) (0x00000006)\n");
  // As JSON, the damaged payload's digest is null, and the document passes its schema.
  auto j = run_tool({"store", "history", "s", "2", "--json"}, dir.path());
  EXPECT_EQ(j.status, 0) << j.err;
  auto valid = qm_test::validate_json("store-history", j.out);
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err << j.out;
  const std::regex null_digest(R"("sha256": null)");
  EXPECT_EQ(std::distance(std::sregex_iterator(j.out.begin(), j.out.end(), null_digest), std::sregex_iterator()), 3) << j.out;
}

// A store of two versions with one object broken in a chosen way.
struct Damaged {
  TempDir dir;
  std::string object;  // its id
  Damaged() {
    qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
    qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), true);
    EXPECT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
    EXPECT_EQ(run_tool({"store", "add", "s", "portal.dat", "--label", "p"}, dir.path()).status, 0);
    EXPECT_EQ(run_tool({"store", "add", "s", "two.qma", "--label", "t"}, dir.path()).status, 0);
    object = store_sql(dir / "s", "SELECT min(o.id) FROM objects o JOIN entries e ON e.object = o.id WHERE e.version = 1 "
                           "AND o.encoding = 'zstd'");
    object.pop_back();
  }
  fs::path pack() const { return dir / "s" / "packs" / "0000000000000001.pack"; }
  std::uint64_t at(const char* column) const { return std::stoull(store_sql(dir / "s", fmt::format("SELECT {} FROM objects WHERE id = {}", column, object))); }
};

TEST(StoreVerify, ReportsEachDamagedObjectAndTheVersionsThatNeedIt) {
  struct Case {
    std::string what;
    std::function<void(Damaged&)> damage;
    std::string object_line;  // a regular expression
  };
  const std::vector<Case> cases = {
      {"a flipped pack byte",
       [](Damaged& d) {
         auto bytes = qm_test::read_file(d.pack());
         bytes[d.at("offset") + d.at("length") / 2] ^= 0x5A;
         qm_test::write_file(d.pack(), bytes);
       },
       R"(It(s zstd frame in pack 0000000000000001\.pack does not decode to \d+ bytes|s bytes in pack 0000000000000001\.pack have the SHA-256 [0-9a-f]{64}, not [0-9a-f]{64}))"},
      {"a pack cut short",
       [](Damaged& d) {
         // The last object in the pack loses its last byte.
         d.object = store_sql(d.dir / "s", "SELECT id FROM objects WHERE length > 0 ORDER BY offset DESC LIMIT 1");
         d.object.pop_back();
         fs::resize_file(d.pack(), d.at("offset") + d.at("length") - 1);
       },
       R"(It lies at \d+ \+ \d+ bytes, past the end of pack 0000000000000001\.pack \(\d+ bytes\))"},
      {"an offset past the pack",
       [](Damaged& d) { store_sql(d.dir / "s", "UPDATE objects SET offset = 99999999 WHERE id = " + d.object); },
       R"(It lies at 99999999 \+ \d+ bytes, past the end of pack 0000000000000001\.pack \(\d+ bytes\))"},
      {"an unknown encoding",
       [](Damaged& d) { store_sql(d.dir / "s", "UPDATE objects SET encoding = 'lzma' WHERE id = " + d.object); },
       R"(The store's index is damaged: object \d+ has the unknown encoding "lzma")"},
      {"a digest of the wrong length",
       [](Damaged& d) { store_sql(d.dir / "s", "UPDATE objects SET sha256 = x'00' WHERE id = " + d.object); },
       R"(The store's index is damaged: an object's SHA-256 is not a SHA-256 digest of 32 bytes)"},
      {"a base on an object that is no delta",
       [](Damaged& d) {
         d.object = store_sql(d.dir / "s", "SELECT max(id) FROM objects WHERE encoding = 'zstd'");
         d.object.pop_back();
         store_sql(d.dir / "s", "UPDATE objects SET base = 1 WHERE id = " + d.object);
       },
       R"(The store's index is damaged: object \d+ is zstd with a base)"},
      {"a size claimed too large",
       [](Damaged& d) { store_sql(d.dir / "s", "UPDATE objects SET raw_size = 4294967295 WHERE id = " + d.object); },
       R"(Its zstd frame in pack 0000000000000001\.pack does not decode to 4294967295 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Damaged d;
    c.damage(d);
    const auto users = store_sql(d.dir / "s", "SELECT DISTINCT v.label FROM versions v WHERE EXISTS (SELECT 1 FROM entries e WHERE "
                                        "e.version = v.id AND e.object = " + d.object + ") OR EXISTS (SELECT 1 FROM chunks "
                                        "k WHERE k.version = v.id AND k.object = " + d.object + ") ORDER BY v.id");
    const auto objects = store_sql(d.dir / "s", "SELECT count(*) FROM objects");
    auto r = run_tool({"store", "verify", "s", "-j", "2"}, d.dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    std::string want = "object " + d.object + ": " + c.object_line + "\n";
    std::uint64_t versions = 0;
    std::istringstream labels(users);
    for (std::string label; std::getline(labels, label); ++versions)
      want += "version " + label + ": Needs the damaged object " + d.object + "\n";
    want += fmt::format("Verified {} objects and 2 versions: 1 objects and {} versions damaged\n",
                        objects.substr(0, objects.size() - 1), versions);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(want))) << r.out << "\nwanted\n" << want;
    EXPECT_EQ(r.err, fmt::format("Error: 1 of {} objects and {} of 2 versions are damaged\n",
                                 objects.substr(0, objects.size() - 1), versions));
    // A checkout reads its objects unchecked and, when the file comes out wrong, again checked:
    // its error names the damaged object as verify does, and nothing is left.
    if (users.starts_with("p\n")) {
      auto out = run_tool({"store", "checkout", "s", "p", "-o", "p.dat"}, d.dir.path());
      EXPECT_EQ(out.status, 1);
      EXPECT_TRUE(std::regex_search(out.err, std::regex("\n    \\d+: Object " + d.object + " is damaged\n    \\d+: " + c.object_line + "\n$")))
          << out.err;
      EXPECT_FALSE(fs::exists(d.dir / "p.dat"));
    }
  }
}

// A store that cannot be written (read-only media, another user's): verify rebuilds in the
// temporary folder and changes nothing (as an unprivileged user even when tests run as root).
TEST(StoreVerify, AStoreThatCannotBeWrittenIsVerifiedAsItIs) {
  Damaged d;
  fs::permissions(d.dir.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  for (const auto& e : fs::recursive_directory_iterator(d.dir / "s"))
    fs::permissions(e.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  fs::permissions(d.dir / "s", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const auto before = qm_test::files_under(d.dir / "s");
  const std::string as = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  auto r = run_program({"sh", "-c", "cd " + qm_test::sh_quote(d.dir.path().string()) + " && exec " + as +
                                        qm_test::shell_tool() + " store verify s"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with(" objects and 2 versions: 0 objects and 0 versions damaged\n")) << r.out;
  EXPECT_EQ(qm_test::files_under(d.dir / "s"), before);
  // With no temporary folder either, there is no room to rebuild: an error, not a clean store.
  r = run_program({"sh", "-c", "cd " + qm_test::sh_quote(d.dir.path().string()) + " && TMPDIR=/nonexistent exec " + as +
                                   qm_test::shell_tool() + " store verify s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Cannot make room to rebuild a version\n\nCaused by:\n    " +
                       quillmere_dat::IoError::from_errno(EACCES).message + "\n");
  EXPECT_EQ(qm_test::files_under(d.dir / "s"), before);
}

TEST(StoreVerify, AVersionWhoseRebuildDiffersIsDamagedAndChecksOutNothing) {
  Damaged d;
  qm_test::write_file(d.dir / "keep.dat", {'o', 'l', 'd'});
  store_sql(d.dir / "s", "UPDATE versions SET sha256 = zeroblob(32) WHERE label = 'p'");
  auto r = run_tool({"store", "verify", "s"}, d.dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("^version p: The rebuilt file has the SHA-256 [0-9a-f]{64}, not the recorded 0{64}\n")))
      << r.out;
  auto out = run_tool({"store", "checkout", "s", "p", "-o", "keep.dat"}, d.dir.path());
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_TRUE(out.err.starts_with("Error: Cannot rebuild p from store \"s\"\n\nCaused by:\n    The rebuilt file has the SHA-256 "))
      << out.err;
  EXPECT_EQ(qm_test::read_file(d.dir / "keep.dat"), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(qm_test::names_in(d.dir.path()), (std::set<std::string>{"keep.dat", "portal.dat", "s", "two.qma"}));
}

TEST(StoreErrors, RefusalsNameWhatIsWrong) {
  TempDir dir;
  fs::create_directories(dir / "full");
  qm_test::write_file(dir / "full" / "x", {'x'});
  qm_test::write_file(dir / "file", {'x'});
  qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"store", "init", "deep/er/t"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"store", "add", "s", "portal.dat", "--label", "v"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"store", "init", "newer"}, dir.path()).status, 0);
  store_sql(dir / "newer", "UPDATE meta SET value = 2 WHERE key = 'format_version'");
  fs::create_directories(dir / "folder-index" / "store.sqlite");
  fs::create_directories(dir / "junk");
  qm_test::write_file(dir / "junk" / "store.sqlite", qm_test::noise(4096, 1));
  const auto not_a_folder = quillmere_dat::IoError::from_errno(ENOTDIR).message;
  const auto missing = quillmere_dat::IoError::from_errno(ENOENT).message;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"store", "init", "full"}, "Error: Cannot create a store in \"full\": the folder is not empty\n"},
      {{"store", "init", "s"}, "Error: \"s\" is a store already\n"},
      {{"store", "init", "file"}, "Error: Cannot create a store in \"file\"\n\nCaused by:\n    " + not_a_folder + "\n"},
      {{"store", "log", "full"}, "Error: \"full\" is not a store: it holds no store.sqlite\n"},
      {{"store", "log", "newer"}, "Error: Store \"newer\" has format version 2; this dat-tool reads format 1\n"},
      {{"store", "add", "newer", "portal.dat"}, "Error: Store \"newer\" has format version 2; this dat-tool reads format 1\n"},
      {{"store", "log", "junk"}, "Error: The store's index \"junk/store.sqlite\" cannot be read\n\nCaused by:\n    file is not a database\n"},
      {{"store", "add", "s", "portal.dat", "--label", "v"}, "Error: The label v is taken in store \"s\"\n"},
      {{"store", "add", "s", "portal.dat", "--label", ""}, "Error: A version's label cannot be empty\n"},
      {{"store", "add", "s", "missing.dat"}, "Error: Failed to open file at missing.dat: " + missing + "\n\nCaused by:\n    " + missing + "\n"},
      {{"store", "checkout", "s", "nope", "-o", "x.dat"}, "Error: No version labelled nope in store \"s\"\n"},
      {{"store", "checkout", "s", "v", "-o", "s/packs/x.dat"}, "Error: Output \"s/packs/x.dat\" is inside the store \"s\"\n"},
      {{"store", "add", "s", "portal.dat", "--label", "a\tb"}, "Error: The label \"a\\tb\" holds a control character\n"},
      {{"store", "add", "s", "portal.dat", "--label", "a\x7F"}, "Error: The label \"a\\u{7f}\" holds a control character\n"},
      {{"store", "log", "folder-index"}, "Error: \"folder-index\" is not a store: it holds no store.sqlite\n"},
      {{"store", "checkout", "s", "v", "-o", "s/x.dat"}, "Error: Output \"s/x.dat\" is inside the store \"s\"\n"},
      {{"store", "checkout", "s", "v", "-o", "none/x.dat"},
       "Error: Failed to write \"none/x.dat\"\n\nCaused by:\n    " + missing + "\n"},
  };
  for (const auto& c : cases) {
    auto r = run_tool(c.args, dir.path());
    EXPECT_EQ(r.status, 1) << c.args[1] << " " << c.args[2];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(fs::exists(dir / "deep/er/t/store.sqlite"));
  EXPECT_EQ(store_sql(dir / "s", "SELECT count(*) FROM versions"), "1\n");
  EXPECT_FALSE(fs::exists(dir / "s" / "x.dat"));
}

// A store is made in a new folder or an empty one; a folder that cannot be listed is refused, as
// an unprivileged user (even when tests run as root).
TEST(StoreErrors, InitTakesANewOrEmptyFolderOnly) {
  TempDir dir;
  fs::create_directory(dir / "empty");
  auto r = run_tool({"store", "init", "empty"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Created an empty store in \"empty\"\n");
  EXPECT_EQ(qm_test::names_in(dir / "empty"), (std::set<std::string>{"lock", "packs", "store.sqlite"}));

  fs::create_directory(dir / "closed");
  fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(dir / "closed", fs::perms::others_exec, fs::perm_options::replace);
  const std::string as = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  r = run_program({"sh", "-c", "cd " + qm_test::sh_quote(dir.path().string()) + " && exec " + as + qm_test::shell_tool() +
                                   " store init closed"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Cannot create a store in \"closed\"\n\nCaused by:\n    " +
                       quillmere_dat::IoError::from_errno(EACCES).message + "\n");
  fs::permissions(dir / "closed", fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_TRUE(qm_test::names_in(dir / "closed").empty());
}

TEST(StoreLabels, DefaultToTheFileNameAndItsModificationDate) {
  TempDir dir;
  qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
  // 2026-12-13 12:00 UTC
  const struct timespec times[2] = {{1797163200, 0}, {1797163200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "portal.dat").c_str(), times, 0), 0);
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  auto r = run_tool({"store", "add", "s", "portal", "-j", "1"}, dir.path());  // found as portal.dat
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Added portal.dat@2026-12-13: 9 entries, 9 of them new to the store; ")) << r.out;
  auto again = run_tool({"store", "add", "s", "portal.dat"}, dir.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: The label portal.dat@2026-12-13 is taken in store \"s\"\n");
}

TEST(StoreConcurrency, TwoAddsAtOnceBothLand) {
  TempDir dir;
  qm_test::write_file(dir / "a.dat", scattered_dat());
  qm_test::write_file(dir / "b.dat", compressed_dat());
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  const auto tool = qm_test::shell_tool();
  auto r = run_program({"bash", "-c",
                        fmt::format("{0} store add s a.dat & a=$!; {0} store add s b.dat & b=$!; wait $a && wait $b", tool)},
                       {}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(store_sql(dir / "s", "SELECT source_name FROM versions ORDER BY source_name"), "a.dat\nb.dat\n");
  EXPECT_EQ(qm_test::names_in(dir / "s" / "packs").size(), 2u);
  EXPECT_EQ(run_tool({"store", "verify", "s"}, dir.path()).status, 0);
}

}  // namespace

namespace {

// Ten versions of one database, one entry edited a little in each and another once: each edit
// kept as a delta against the entry's previous content, chains no longer than eight.
TEST(StoreDeltas, SmallEditsAreKeptAsShortChainsThatRebuildExactly) {
  TempDir dir;
  std::vector<qm_test::FixtureEntry> entries;
  for (std::uint32_t i = 0; i < 6; ++i)
    entries.push_back({0x06000001 + i, 6, qm_test::prose(20000 + 1000 * i, 40 + i), i % 2 == 1});
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  std::vector<std::string> digests;
  for (int v = 1; v <= 10; ++v) {
    if (v > 1) {
      auto& edited = entries[2].payload;
      edited[static_cast<std::size_t>(v) * 997 % edited.size()] ^= 0x20;
      edited.insert(edited.begin() + 5000, {'v', static_cast<std::uint8_t>('0' + v)});
    }
    if (v == 4) entries[4].payload.resize(entries[4].payload.size() - 300);
    qm_test::write_dat_fixture(dir / "portal.dat", entries, 1024, 1);
    digests.push_back(sha256sum(dir / "portal.dat"));
    auto add = run_tool({"store", "add", "s", "portal.dat", "--label", fmt::format("v{}", v)}, dir.path());
    ASSERT_EQ(add.status, 0) << add.err;
  }
  // Every edited entry's object is a delta, and a few dozen bytes where its zstd frame is thousands.
  EXPECT_EQ(store_sql(dir / "s", "SELECT count(*), sum(o.length < 200) FROM objects o WHERE o.encoding = 'zstd-delta' AND "
                           "EXISTS (SELECT 1 FROM entries e WHERE e.object = o.id AND e.id = 0x06000003)"),
            "8|8\n");
  EXPECT_EQ(store_sql(dir / "s", "SELECT count(*) FROM objects o JOIN entries e ON e.object = o.id WHERE e.version = 4 AND "
                           "e.id = 0x06000005 AND o.encoding = 'zstd-delta'"),
            "1\n");
  // Its base is the entry's object in the version before.
  EXPECT_EQ(store_sql(dir / "s", "SELECT count(*) FROM entries n JOIN objects o ON o.id = n.object JOIN entries b ON "
                           "b.version = n.version - 1 AND b.id = n.id WHERE o.base IS NOT b.object AND o.encoding = "
                           "'zstd-delta' AND n.id = 0x06000003"),
            "0\n");
  // The ninth edit starts a new chain: the one before is as long as chains may be.
  EXPECT_EQ(store_sql(dir / "s", "WITH RECURSIVE c(id, base, depth) AS (SELECT id, base, 0 FROM objects UNION ALL "
                           "SELECT c.id, o.base, c.depth + 1 FROM c JOIN objects o ON o.id = c.base) "
                           "SELECT max(depth) FROM c"),
            "8\n");
  for (int v = 1; v <= 10; ++v) {
    const auto out = dir / fmt::format("v{}.dat", v);
    auto r = run_tool({"store", "checkout", "s", fmt::format("v{}", v), "-o", out.string()}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sha256sum(out), digests[static_cast<std::size_t>(v - 1)]) << v;
  }
  EXPECT_EQ(run_tool({"store", "verify", "s", "-j", "2"}, dir.path()).status, 0);

  // A damaged base damages what is built on it, and is named there.
  const auto base = store_sql(dir / "s", "SELECT o.base FROM objects o JOIN entries e ON e.object = o.id WHERE e.version = 3 "
                                   "AND e.id = 0x06000003");
  store_sql(dir / "s", "UPDATE objects SET sha256 = zeroblob(32) WHERE id = " + base);
  auto r = run_tool({"store", "verify", "s"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_search(r.out, std::regex(fmt::format(R"(\nobject \d+: Its base, object {}, is damaged: )",
                                                              base.substr(0, base.size() - 1)))))
      << r.out;
  // A delta without its base is a damaged index, not a crash.
  store_sql(dir / "s", "UPDATE objects SET base = NULL WHERE encoding = 'zstd-delta'");
  r = run_tool({"store", "verify", "s"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("is zstd-delta without a base"), std::string::npos) << r.out;
  // Nor is a chain longer than any add makes: every object a delta on the one before it.
  store_sql(dir / "s", "UPDATE objects SET encoding = 'zstd-delta', base = id - 1 WHERE id > 1");
  r = run_tool({"store", "verify", "s"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nobject 10: The store's index is damaged: object 10 has more than 8 bases\n"), std::string::npos)
      << r.out;
}


// A patch rewrites links, nodes and free blocks all over the file, so nearly every chunk of the
// skeleton changes, by a few bytes where they stood. Each is kept as a delta against the same chunk
// of the version before, a few dozen bytes where the file's chunk of links takes kilobytes as a
// zstd frame; chunks of other lengths than their bases (a file grown or cut) rebuild as exactly.
TEST(StoreDeltas, SkeletonChunksAreSmallDeltasOfTheSameChunkBefore) {
  TempDir dir;
  const auto path = dir / "portal.dat";
  {
    // Payloads of zeros: a freed chain's stale bytes add nothing to a chunk but its new links.
    qm_test::DatBuilder b(1024, 1);
    for (std::uint32_t i = 0; i < 1200; ++i) b.add(0x06001000 + i, std::vector<std::uint8_t>(3000 + i % 7 * 100, 0), false);
    b.write(path);
  }
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  std::vector<std::string> digests;
  auto add = [&](int v) {
    digests.push_back(sha256sum(path));
    auto r = run_tool({"store", "add", "s", "portal.dat", "--label", fmt::format("v{}", v), "-j", "2"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
  };
  add(1);
  ASSERT_GT(fs::file_size(path), std::uintmax_t{3} << 20);  // chunks of 1 MiB
  {
    // Two chains in the first and the last chunk freed, one of them taken again by a longer
    // payload and the rest appended: links change, the file grows.
    qm_test::DatPatcher p(path);
    p.remove(0x06001002);
    p.put(0x06001400, std::vector<std::uint8_t>(9000, 0), false, 7);
    p.remove(0x06001000 + 1190);
    p.commit();
  }
  add(2);
  {
    qm_test::DatPatcher p(path);
    p.put(0x06001005, std::vector<std::uint8_t>(100, 0), false, 8);
    p.commit();
  }
  add(3);
  {
    // A smaller database of the same dataset: its last chunk is shorter than its base.
    qm_test::DatBuilder b(1024, 1);
    for (std::uint32_t i = 0; i < 900; ++i) b.add(0x06001000 + i, std::vector<std::uint8_t>(3000 + i % 7 * 100, 0), false);
    b.write(path);
  }
  add(4);
  for (int v = 1; v <= 4; ++v) {
    const auto out = dir / fmt::format("v{}.out", v);
    auto r = run_tool({"store", "checkout", "s", fmt::format("v{}", v), "-o", out.string()}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sha256sum(out), digests[static_cast<std::size_t>(v - 1)]) << v;
  }
  EXPECT_EQ(run_tool({"store", "verify", "s", "-j", "2"}, dir.path()).status, 0);
  // Each chunk of versions 2 and 3 is the one before or a delta on it, a small one where it kept
  // its length (the last chunk of v2 grew: its new blocks are new bytes); a chunk of 1 MiB of v1
  // is a zstd frame of a kilobyte or more (a link in every block).
  EXPECT_EQ(store_sql(dir / "s", "SELECT min(o.length) >= 1000 FROM chunks k JOIN objects o ON o.id = k.object "
                                 "WHERE k.version = 1 AND o.raw_size = 1048576"),
            "1\n");
  const auto chunks = store_sql(dir / "s", "SELECT k.version, k.seq, o.encoding, o.length, o.raw_size, o.base = b.object FROM "
                                           "chunks k JOIN objects o ON o.id = k.object JOIN chunks b ON b.version = "
                                           "k.version - 1 AND b.seq = k.seq JOIN objects p ON p.id = b.object WHERE k.version "
                                           "IN (2, 3)");
  EXPECT_EQ(store_sql(dir / "s", "SELECT count(*), sum(o.id = b.object OR (o.encoding = 'zstd-delta' AND o.base = b.object "
                                 "AND (o.length < 400 OR o.raw_size != p.raw_size))) FROM chunks k JOIN objects o ON o.id = "
                                 "k.object JOIN chunks b ON b.version = k.version - 1 AND b.seq = k.seq JOIN objects p ON "
                                 "p.id = b.object WHERE k.version IN (2, 3)"),
            "10|10\n")
      << chunks;
}
}  // namespace

namespace {

// A delta holds its object and its base in one window: an object past 8 MiB, or one whose base is,
// is stored whole even when it differs from the base by a byte; one within bounds becomes a delta.
TEST(StoreDeltas, ObjectsOrBasesPastTheWindowAreStoredWhole) {
  TempDir dir;
  constexpr std::size_t kPast = (std::size_t{8} << 20) + 4096;
  std::vector<qm_test::FixtureEntry> entries = {{0x06000001, 6, qm_test::prose(kPast, 1), false},
                                                {0x06000002, 6, qm_test::prose(kPast, 2), false},
                                                {0x06000003, 6, qm_test::prose(200000, 3), false}};
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  qm_test::write_dat_fixture(dir / "v1.dat", entries, 4096, 1);
  ASSERT_EQ(run_tool({"store", "add", "s", "v1.dat", "--label", "v1"}, dir.path()).status, 0);
  entries[0].payload[1000] ^= 0x20;  // still past 8 MiB
  entries[1].payload.resize(std::size_t{7} << 20);  // within bounds, its base not
  entries[2].payload[1000] ^= 0x20;  // both within
  qm_test::write_dat_fixture(dir / "v2.dat", entries, 4096, 1);
  ASSERT_EQ(run_tool({"store", "add", "s", "v2.dat", "--label", "v2"}, dir.path()).status, 0);
  EXPECT_EQ(store_sql(dir / "s", "SELECT printf('%08X', e.id), o.encoding FROM entries e JOIN objects o ON o.id = e.object "
                                 "WHERE e.version = 2 ORDER BY e.id"),
            "06000001|zstd\n06000002|zstd\n06000003|zstd-delta\n");
  auto out = run_tool({"store", "checkout", "s", "v2", "-o", "out.dat"}, dir.path());
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(sha256sum(dir / "out.dat"), sha256sum(dir / "v2.dat"));
}

}  // namespace
