// A damaged store: pack files and index bytes changed, cut or removed, and index rows holding
// what no add writes. Every store command (verify, checkout, history, log, and an add of the next
// version) ends with exit status 0 or 1 and, when it fails, one error report; never a crash, a
// hang, or memory far beyond the store's few kilobytes (each run is held to 30 seconds and, outside
// sanitizer builds, 256 MiB of address space). verify always reports the damage; an add that fails
// leaves the packs as they were. Every command reading STORE@LABEL reports the rebuild's error.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <regex>

#include "container_fixtures.hpp"
#include "quillmere_dat/io_error.hpp"
#include "run_program.hpp"
#include "run_tool.hpp"
#include "store_index.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QM_SANITIZED 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
using qm_test::run_program;
using qm_test::run_tool;
using qm_test::store_sql;
using qm_test::TempDir;
using qm_test::ToolRun;

// The tool in `cwd`, limited in time and (outside sanitizer builds) in address space.
ToolRun run_limited(const std::vector<std::string>& args, const fs::path& cwd) {
  std::string line = "cd " + qm_test::sh_quote(cwd.string()) + " && ";
#ifndef QM_SANITIZED
  line += "ulimit -v 262144 && ";
#endif
  line += "exec timeout -s KILL 30 " + qm_test::shell_tool();
  for (const auto& a : args) line += " " + qm_test::sh_quote(a);
  return run_program({"sh", "-c", line});
}

void flip(const fs::path& file, std::uint64_t at, std::size_t n) {
  auto bytes = qm_test::read_file(file);
  for (std::size_t i = 0; i < n && at + i < bytes.size(); ++i) bytes[at + i] ^= 0xA5;
  qm_test::write_file(file, bytes);
}

fs::path pack(const fs::path& s) { return s / "packs" / "0000000000000001.pack"; }
fs::path index(const fs::path& s) { return s / "store.sqlite"; }

// An object of version p by its place among them (its entries' objects first, then its chunks).
std::string object_of_p(const fs::path& s, const char* which) {
  auto id = store_sql(s, fmt::format("SELECT object FROM entries WHERE version = 1 AND object IS NOT NULL ORDER BY {} LIMIT 1", which));
  id.pop_back();
  return id;
}

struct Case {
  std::string what;
  std::function<void(const fs::path& store)> damage;
  // For verify, checkout p, checkout t, history, log, and an add of the next version of p: 'F' must
  // fail, 'S' must succeed, '?' either.
  std::string outcome;
};

// In `dir`: portal.dat, two.qma and the store "clean" holding them as versions p and t, and
// changed.dat, the next version of portal.dat (one entry edited, one gone).
void make_clean_store(const fs::path& dir) {
  auto entries = qm_test::portal_fixture_entries();
  qm_test::write_dat_fixture(dir / "portal.dat", entries, 1024, 1);
  entries[2].payload.push_back('!');
  entries.erase(entries.begin() + 5);
  qm_test::write_dat_fixture(dir / "changed.dat", entries, 1024, 1);
  qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), true);
  ASSERT_EQ(run_tool({"store", "init", "clean"}, dir).status, 0);
  ASSERT_EQ(run_tool({"store", "add", "clean", "portal.dat", "--label", "p"}, dir).status, 0);
  ASSERT_EQ(run_tool({"store", "add", "clean", "two.qma", "--label", "t"}, dir).status, 0);
}

TEST(StoreDamage, EveryReaderReportsDamageAndNeverCrashes) {
  ASSERT_TRUE(qm_test::have_program("sqlite3"));
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(make_clean_store(dir.path()));

  auto set = [](const std::string& assignment, const std::string& where = "") {
    return [=](const fs::path& s) {
      const auto w = where.empty() ? "id = " + object_of_p(s, "seq") : where;
      store_sql(s, "UPDATE " + assignment + " WHERE " + w);
    };
  };
  std::vector<Case> cases = {
      // The pack.
      {"the pack's first bytes", [](const fs::path& s) { flip(pack(s), 0, 8); }, "FF??SS"},
      {"an object's body",
       [](const fs::path& s) {
         const auto id = object_of_p(s, "stored_size DESC");
         flip(pack(s), std::stoull(store_sql(s, "SELECT offset + length / 2 FROM objects WHERE id = " + id)), 1);
       },
       "FF?SSF"},
      {"the pack cut in half", [](const fs::path& s) { fs::resize_file(pack(s), fs::file_size(pack(s)) / 2); }, "F??SSF"},
      {"the pack emptied", [](const fs::path& s) { fs::resize_file(pack(s), 0); }, "FFFSSF"},
      {"the pack removed", [](const fs::path& s) { fs::remove(pack(s)); }, "FFFSSF"},
      {"the pack a folder", [](const fs::path& s) { fs::remove(pack(s)); fs::create_directory(pack(s)); }, "FFFSSF"},
      // The index file.
      {"the index cut in half", [](const fs::path& s) { fs::resize_file(index(s), fs::file_size(index(s)) / 2); }, "F?????"},
      {"the index emptied", [](const fs::path& s) { fs::resize_file(index(s), 0); }, "FFFFFF"},
      {"the index's header", [](const fs::path& s) { flip(index(s), 0, 16); }, "FFFFFF"},
      {"the index's pages", [](const fs::path& s) { flip(index(s), 4096, fs::file_size(index(s)) - 4096); }, "F?????"},
      // Rows no add writes.
      {"an object past its pack's end", set("objects SET offset = 1000000000000"), "FF?SSS"},
      {"a negative offset", set("objects SET offset = -5"), "FF?SSS"},
      {"a length of 2^62", set("objects SET length = 4611686018427387904"), "FF?SSS"},
      {"a negative size", set("objects SET raw_size = -1"), "FF?SSS"},
      {"a size of 2^40", set("objects SET raw_size = 1099511627776"), "FF?SSS"},
      {"a raw object of 4 GiB", set("objects SET encoding = 'raw', raw_size = 4294967295, length = 4294967295"), "FF?SSS"},
      {"a zstd object claiming 4 GiB", set("objects SET raw_size = 4294967295"), "FF?SSS"},
      {"an object's digest of 3 bytes", set("objects SET sha256 = x'010203'"), "FF?SSF"},
      {"an object's digest as text", set("objects SET sha256 = 'abc'"), "FF?SSF"},
      {"an object in a missing pack", set("objects SET pack = 99"), "FF?SSS"},
      {"an object in pack -1", set("objects SET pack = -1"), "FF?SSS"},
      {"a base no older than its object", set("objects SET encoding = 'zstd-delta', base = id"), "FFSSSS"},
      {"an unknown encoding", set("objects SET encoding = 'lzma'"), "FF?SSS"},
      {"a version with a skeleton chunk missing", [](const fs::path& s) { store_sql(s, "DELETE FROM chunks WHERE version = 1"); }, "FFSSSS"},
      {"a chunk of a missing object", set("chunks SET object = 9999", "version = 1"), "FFSSSS"},
      {"a chunk out of place", set("chunks SET seq = 7", "version = 1"), "FFSSSS"},
      {"a chunk at a negative place", set("chunks SET seq = -1", "version = 1"), "FFSSSF"},
      {"a chunk that is an entry's object",
       [](const fs::path& s) { store_sql(s, "UPDATE chunks SET object = " + object_of_p(s, "seq") + " WHERE version = 1"); }, "FFSSSS"},
      {"an entry of a missing object", set("entries SET object = 9999", "version = 1 AND seq = 2"), "FFSSSS"},
      {"an entry of another entry's object",
       [](const fs::path& s) {
         store_sql(s, "UPDATE entries SET object = " + object_of_p(s, "stored_size DESC") + " WHERE version = 1 AND seq = 0");
       },
       "FFSSSS"},
      {"an entry of a chunk's object",
       set("entries SET object = (SELECT object FROM chunks WHERE version = 2)", "version = 1 AND seq = 0"), "FFSSSS"},
      {"an entry at a place no walk reaches", set("entries SET seq = 1000000000000", "version = 1 AND seq = 3"), "FFSSSS"},
      {"an entry's ID as text", set("entries SET id = 'x'", "version = 1 AND seq = 0"), "FFSSSF"},
      {"an entry's ID past 32 bits", set("entries SET id = 4294967296 + id", "version = 1"), "FFSSSF"},
      {"an entry's type past 32 bits", set("entries SET type = -1", "version = 1"), "FSSFSS"},
      {"a payload digest of 2 bytes", set("entries SET payload_sha256 = x'0102'", "version = 1"), "FSSFSS"},
      {"an entry's namespace as bytes", set("entries SET namespace = x'00'", "version = 1"), "FSSSSF"},
      {"an entry more", [](const fs::path& s) { store_sql(s, "INSERT INTO entries SELECT version, seq + 100, namespace, id, type, size, stored_size, flags, object, payload_sha256, payload_size FROM entries WHERE version = 1 AND seq = 0"); }, "FFSSSS"},
      {"an entry fewer", [](const fs::path& s) { store_sql(s, "DELETE FROM entries WHERE version = 1 AND seq = 3"); }, "FFSSSS"},
      {"a version's digest of 31 bytes", set("versions SET sha256 = zeroblob(31)", "id = 1"), "FFS?FS"},
      {"a version's namespaces not JSON", set("versions SET namespaces = '[\"eor/'", "id = 1"), "FFS?FS"},
      {"a version's namespaces not text", set("versions SET namespaces = 7", "id = 1"), "FFS?FS"},
      {"a version 2^62 bytes long", set("versions SET file_size = 4611686018427387904", "id = 1"), "FFSSSS"},
      {"a version of no bytes", set("versions SET file_size = 0", "id = 1"), "FFSSSS"},
      {"a version of an unknown kind", set("versions SET kind = 'ZIP'", "id = 1"), "FFSSSS"},
      {"a version of no kind", set("versions SET kind = ''", "id = 1"), "FFSSSS"},
      {"a version of the other kind", set("versions SET kind = 'QMA'", "id = 1"), "FFSSSS"},
      {"a version's label as bytes", set("versions SET label = x'70'", "id = 1"), "FFSFFS"},
      {"a version with a negative count", set("versions SET entries = -3", "id = 1"), "F?S?FS"},
      {"a format version as text", [](const fs::path& s) { store_sql(s, "UPDATE meta SET value = 'one'"); }, "FFFFFF"},
      {"no format version", [](const fs::path& s) { store_sql(s, "DELETE FROM meta"); }, "FFFFFF"},
      {"a table dropped", [](const fs::path& s) { store_sql(s, "DROP TABLE chunks"); }, "FFF?SF"},
  };
  // Each of a version's other columns holding what it cannot: every reader of the version's row
  // fails alike (history reads the dataset alone of them); the next add does not need that row.
  for (const auto* column : {"source_name", "kind", "dataset", "added_at"})
    cases.push_back({fmt::format("a version's {} as bytes", column), set(fmt::format("versions SET {} = x'00'", column), "id = 1"),
                     column == std::string_view("dataset") ? "FFSFFS" : "FFSSFS"});
  for (const auto* column : {"file_size", "added", "removed", "changed", "new_entries", "new_bytes"})
    cases.push_back({fmt::format("a version's {} as text", column), set(fmt::format("versions SET {} = 'x'", column), "id = 1"), "FFSSFS"});
  const char* names[] = {"verify", "checkout p", "checkout t", "history", "log", "add"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "s");
    fs::copy(dir / "clean", dir / "s", fs::copy_options::recursive);
    c.damage(dir / "s");
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    const std::vector<std::vector<std::string>> runs = {
        {"store", "verify", "s", "-j", "2"},
        {"store", "checkout", "s", "p", "-o", "out/p.dat"},
        {"store", "checkout", "s", "t", "-o", "out/t.dat"},
        {"store", "history", "s", "0x0E00000E", "--namespace", "eor/portal", "--json"},
        {"store", "log", "s", "--json"},
        {"store", "add", "s", "changed.dat", "--label", "p2"},
    };
    const auto packs = qm_test::files_under(dir / "s" / "packs");
    for (std::size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(names[i]);
      auto r = run_limited(runs[i], dir.path());
      ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.out << r.err;
      if (c.outcome[i] != '?') {
        EXPECT_EQ(r.status, c.outcome[i] == 'F' ? 1 : 0) << r.out << r.err;
      }
      if (r.status == 1) {
        EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
        EXPECT_EQ(r.err.find("Out of memory"), std::string::npos) << r.err;
      }
      // verify's summary, when it gets that far, counts damage; a failed checkout leaves nothing.
      if (i == 0) {
        EXPECT_FALSE(r.out.ends_with(" 0 objects and 0 versions damaged\n")) << r.out;
      }
      if (i == 1 || i == 2) {
        EXPECT_EQ(qm_test::names_in(dir / "out").size(), static_cast<std::size_t>(r.status == 0 ? 1 : 0));
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
      }
      // An add lands whole or leaves the packs as they were.
      if (i == 5) {
        if (r.status == 0) {
          EXPECT_TRUE(r.out.starts_with("Added p2: 8 entries, ")) << r.out;
        } else {
          EXPECT_EQ(qm_test::files_under(dir / "s" / "packs"), packs);
        }
      }
    }
  }
}

}  // namespace

namespace {

// Every command that reads a container, given a damaged store's version: the rebuild's error,
// whole, on standard error, nothing written, with the command's failure status (diff's is 2).
// Where the damage is the version's own, the store's other version still reads.
TEST(StoreDamage, EveryReadingCommandOnADamagedVersionReportsTheRebuildsError) {
  ASSERT_TRUE(qm_test::have_program("sqlite3"));
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(make_clean_store(dir.path()));
  const std::string missing = quillmere_dat::IoError::from_errno(ENOENT).message;
  struct Damage {
    std::string what;
    std::function<void(const fs::path& store)> damage;
    std::string cause;  // a regular expression for what follows "Caused by:"
    bool own = true;    // version p's alone
  };
  const std::vector<Damage> damages = {
      {"an object's body",
       [](const fs::path& s) {
         const auto id = object_of_p(s, "stored_size DESC");
         flip(pack(s), std::stoull(store_sql(s, "SELECT offset + length / 2 FROM objects WHERE id = " + id)), 1);
       },
       R"(    0: Object \d+ is damaged
    1: Its bytes in pack 0000000000000001\.pack have the SHA-256 [0-9a-f]{64}, not [0-9a-f]{64}
)"},
      {"the pack removed", [](const fs::path& s) { fs::remove(pack(s)); },
       "    0: Object \\d+ is damaged\n    1: Pack 0000000000000001\\.pack cannot be read\n    2: " + missing + "\n", false},
      {"a version's digest", [](const fs::path& s) { store_sql(s, "UPDATE versions SET sha256 = zeroblob(32) WHERE id = 1"); },
       "    The rebuilt file has the SHA-256 [0-9a-f]{64}, not the recorded 0{64}\n"},
      {"its skeleton's chunks", [](const fs::path& s) { store_sql(s, "DELETE FROM chunks WHERE version = 1"); },
       "    The store's index is damaged: the chunks of p hold 0 of its \\d+ bytes\n"},
      {"an entry's object", [](const fs::path& s) { store_sql(s, "UPDATE entries SET object = 9999 WHERE version = 1 AND seq = 2"); },
       "    0: Object 9999 is damaged\n    1: Object 9999 is not in the store\n"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"list", "s@p"},
      {"meta", "s@p", "--json"},
      {"info", "s@p", "0x0E00000E"},
      {"export", "s@p", "0x0E00000E", "-o", "out/x.bin"},
      {"extract", "s@p", "0x06000001", "-o", "out/x.jpg"},
      {"unpack", "s@p", "out/all"},
      {"hash", "s@p"},
      {"verify", "s@p"},
      {"diff", "s@p", "portal.dat"},
      {"weenie", "s@p", "0x0E100001"},
      {"weenie-find", "s@p", "4242"},
      {"spell-export", "s@p", "-o", "out/spells.json"},
      {"landblock", "s@p", "0x3A5FFFFF"},
      {"map", "s@p", "-o", "out/map.png"},
      {"qma-pack", "s@p", "out/p.qma"},
  };
  const auto other = run_tool({"hash", "two.qma"}, dir.path()).out;
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    fs::remove_all(dir / "s");
    fs::copy(dir / "clean", dir / "s", fs::copy_options::recursive);
    d.damage(dir / "s");
    const std::regex want("Error: Cannot rebuild p from store \"s\"\n\nCaused by:\n" + d.cause);
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0]);
      fs::remove_all(dir / "out");
      fs::create_directory(dir / "out");
      const auto r = run_limited(args, dir.path());
      EXPECT_EQ(r.status, args[0] == "diff" ? 2 : 1) << r.err;
      // qma-pack says what it packs before it opens the input.
      EXPECT_EQ(r.out, args[0] == "qma-pack" ? "Packing files from \"s@p\" into \"out/p.qma\"\n" : "");
      EXPECT_TRUE(std::regex_match(r.err, want)) << r.err;
      EXPECT_TRUE(qm_test::names_in(dir / "out").empty());
    }
    if (d.own) {
      const auto t = run_limited({"hash", "s@t"}, dir.path());
      EXPECT_EQ(t.status, 0) << t.err;
      EXPECT_EQ(t.out, other);
    }
  }
}

}  // namespace
