// STORE@LABEL from outside: every command that reads a container, run by the built dat-tool on a
// stored version and on the original file, prints the same (the path as given in place of the
// original's), ends with the same status and writes the same files; Python's quillmere.open is in
// python/tests, the mount in mount_test.cpp.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

#include <fcntl.h>
#include <sys/stat.h>

#include "archive_entries.hpp"
#include "container_fixtures.hpp"
#include "quillmere_dat/database.hpp"
#include "quillmere_dat/file_type.hpp"
#include "run_program.hpp"
#include "run_tool.hpp"
#include "sample_parts.hpp"

namespace {

namespace fs = std::filesystem;
using qm_test::run_program;
using qm_test::run_tool;
using qm_test::TempDir;

// Every entry of the sample's portal and cell databases in one archive, under two namespaces.
void write_both_archive(const fs::path& portal, const fs::path& cell, const fs::path& out) {
  std::vector<qm_test::ArchiveEntry> entries;
  for (const auto& [dat, ns] : {std::pair{portal, "eor/portal"}, std::pair{cell, "eor/cell"}}) {
    auto db = quillmere_dat::DatDatabase::open(dat);
    if (!db) throw std::runtime_error("the sample does not open");
    const auto kind = quillmere_dat::dataset_kind(db->header());
    for (std::uint32_t id : db->sorted_ids())
      entries.push_back({ns, id, static_cast<std::uint32_t>(db->entries().at(id).file_type_in_dat(kind)), 0,
                         *db->get_file(id)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.ns < b.ns; });
  qm_test::write_archive_fixture(out, entries, true);
}

// The sample's databases, the archive of both, and a store holding them all. Each container has a
// name standing for it in a command line ("{P}"), its original's path and its version's path,
// both relative to the folders commands run in (dir/orig, dir/version).
struct Versions {
  TempDir dir;
  std::map<std::string, std::pair<std::string, std::string>> paths;

  Versions() {
    qm_sample::write_portal(dir / "portal.dat");
    qm_sample::write_extras(dir.path());
    write_both_archive(dir / "portal.dat", dir / "cell.dat", dir / "both.qma");
    // The cell database keeps its default label, which holds an `@` of its own: 2026-12-13 12:00 UTC.
    const struct timespec times[2] = {{1797163200, 0}, {1797163200, 0}};
    if (::utimensat(AT_FDCWD, (dir / "cell.dat").c_str(), times, 0) != 0) throw std::runtime_error("utimensat");
    struct Added {
      std::string name, file, label;
      bool given = true;  // by --label
    };
    const std::vector<Added> added = {{"{P}", "portal.dat", "portal"},
                                      {"{P2}", "portal-patch.dat", "portal-2"},
                                      {"{C}", "cell.dat", "cell.dat@2026-12-13", false},
                                      {"{A}", "both.qma", "both.qma"}};
    if (run_tool({"store", "init", "s"}, dir.path()).status != 0) throw std::runtime_error("store init");
    for (const auto& a : added) {
      std::vector<std::string> args = {"store", "add", "s", a.file};
      if (a.given) args.insert(args.end(), {"--label", a.label});
      const auto r = run_tool(args, dir.path());
      if (r.status != 0 || !r.out.starts_with("Added " + a.label + ":")) throw std::runtime_error(r.out + r.err);
      paths[a.name] = {"../" + a.file, "../s@" + a.label};
    }
  }
};

const Versions& versions() {
  static const Versions v;
  return v;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The arguments with each container's name replaced by its original's path (`version` false) or
// its version's.
std::vector<std::string> command_line(const std::vector<std::string>& args, bool version) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    const auto it = versions().paths.find(a);
    out.push_back(it == versions().paths.end() ? a : version ? it->second.second : it->second.first);
  }
  return out;
}

struct Case {
  std::vector<std::string> args;
  int status;  // of both runs
};

// The table of command lines the original and the version must agree on.
const std::vector<Case> kCases = {
    {{"meta", "{P}"}, 0},
    {{"meta", "{C}", "--json"}, 0},
    {{"meta", "{A}"}, 0},
    {{"meta", "{A}", "--json"}, 0},
    {{"list", "{P}"}, 0},
    {{"list", "{P}", "--json", "--type", "6"}, 0},
    {{"list", "{A}"}, 0},
    {{"list", "{A}", "--type", "FF", "--json"}, 0},
    {{"info", "{P}", "0x0E00000E"}, 0},
    {{"info", "{P}", "0x06000002", "--json"}, 0},
    {{"info", "{A}", "0x3A5FFFFF", "--namespace", "eor/cell"}, 0},
    {{"info", "{P}", "0x0BADBEEF"}, 0},
    {{"export", "{P}", "0x0BADBEEF"}, 1},
    {{"export", "{P}", "0x06000002", "-o", "texture.bin"}, 0},
    {{"export", "{A}", "0x0E00000E", "--namespace", "eor/portal"}, 0},
    {{"extract", "{P}", "0x06000001"}, 0},
    {{"extract", "{P}", "0x0A000001", "-o", "tone.wav"}, 0},
    {{"extract", "{A}", "0x06000002", "--namespace", "eor/portal"}, 0},
    {{"unpack", "{P}", "out"}, 0},
    {{"unpack", "{A}", "out", "--json", "-j", "2"}, 0},
    {{"hash", "{P}"}, 0},
    {{"hash", "{A}", "--json"}, 0},
    {{"hash", "{A}", "--namespace", "eor/cell", "--type", "FF"}, 0},
    {{"verify", "{C}"}, 0},
    {{"verify", "{A}", "--json"}, 0},
    {{"diff", "{P}", "{P2}"}, 1},
    {{"diff", "{P}", "{P2}", "--records"}, 1},
    {{"diff", "{P2}", "{P}", "--records", "--json"}, 1},
    {{"diff", "{P}", "{P}"}, 0},
    {{"diff", "{A}", "{P}", "--namespace", "eor/portal"}, 0},
    {{"diff", "{A}", "{P2}", "--namespace", "eor/portal", "--records"}, 1},
    {{"weenie", "{P}", "0x0E100001"}, 0},
    {{"weenie", "{A}", "0x0E100001", "--json", "--namespace", "eor/portal"}, 0},
    {{"weenie-find", "{P}", "4242"}, 0},
    {{"weenie-find", "{A}", "4242", "--json"}, 0},
    {{"landblock", "{C}", "0x3A5FFFFF", "--png", "heights.png"}, 0},
    {{"landblock", "{A}", "0x3A5FFFFE", "--json", "--namespace", "eor/cell"}, 0},
    {{"spell-export", "{P}"}, 0},
    {{"spell-export", "{A}", "-o", "spells.json", "--preset", "minimal", "--namespace", "eor/portal"}, 0},
    {{"map", "{C}", "-o", "map.png"}, 0},
    {{"map", "{A}", "-o", "map.png", "--gray", "--namespace", "eor/cell"}, 0},
    {{"qma-pack", "{P}", "packed.qma", "-c"}, 0},
    {{"qma-pack", "{A}", "packed.qma"}, 0},
};

TEST(StorePath, EveryReadingCommandGivesTheOriginalsOutput) {
  const auto& v = versions();
  const fs::path orig = v.dir / "orig", version = v.dir / "version";
  for (const auto& c : kCases) {
    const auto by_original = command_line(c.args, false), by_version = command_line(c.args, true);
    SCOPED_TRACE(fmt::format("{}", fmt::join(by_version, " ")));
    fs::remove_all(orig);
    fs::remove_all(version);
    fs::create_directory(orig);
    fs::create_directory(version);
    const auto a = run_tool(by_original, orig);
    const auto b = run_tool(by_version, version);
    // Where the original's path is printed, the version's path given stands in its place.
    std::string out = a.out, err = a.err;
    for (const auto& [name, p] : v.paths) {
      out = replaced(out, p.first, p.second);
      err = replaced(err, p.first, p.second);
    }
    EXPECT_EQ(a.status, c.status) << a.err;
    EXPECT_EQ(b.status, a.status) << b.err;
    EXPECT_EQ(b.out, out);
    EXPECT_EQ(b.err, err);
    EXPECT_EQ(qm_test::files_under(version), qm_test::files_under(orig));
  }
}

// What a reading command leaves of the rebuild: nothing, in the temporary folder it was told.
TEST(StorePath, TheRebuildLeavesNothingInTheTemporaryFolder) {
  const auto& v = versions();
  TempDir tmp;
  const auto r = run_program({"env", "TMPDIR=" + tmp.path().string(), fs::absolute(qm_test::tool_path()).string(),
                              "hash", "s@portal"},
                             {}, v.dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, run_tool({"hash", "portal.dat"}, v.dir.path()).out);
  EXPECT_TRUE(qm_test::names_in(tmp.path()).empty());
  // A temporary folder that is not there leaves the rebuild to /tmp.
  const auto elsewhere = run_program({"env", "TMPDIR=" + (tmp / "gone").string(),
                                      fs::absolute(qm_test::tool_path()).string(), "hash", "s@portal"},
                                     {}, v.dir.path());
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  EXPECT_EQ(elsewhere.out, r.out);
}

// Paths with `@` that name no store's version open as they always did; one whose store is there
// but not its label, or whose version does not rebuild, is an error naming it.
TEST(StorePath, OnlyAStoresFolderBeforeTheAtMakesAVersion) {
  TempDir dir;
  qm_test::write_dat_fixture(dir / "plain.dat", qm_test::portal_fixture_entries(), 1024, 1);
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"store", "add", "s", "plain.dat", "--label", "v"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"store", "add", "s", "plain.dat", "--label", "broken"}, dir.path()).status, 0);
  ASSERT_EQ(run_program({"sqlite3", (dir / "s/store.sqlite").string(),
                         "UPDATE versions SET sha256 = zeroblob(32) WHERE label = 'broken'"})
                .status,
            0);
  fs::create_directory(dir / "folder");
  for (const char* name : {"a@b.dat", "folder@v.dat", "@v.dat", "s@v.dat"})
    fs::copy_file(dir / "plain.dat", dir / name);
  const auto plain = run_tool({"list", "plain.dat"}, dir.path());
  ASSERT_EQ(plain.status, 0);
  struct PathCase {
    std::string path;
    int status;
    std::string err;  // empty: lists as plain.dat
  };
  const std::vector<PathCase> cases = {
      {"a@b.dat", 0, ""},        // no folder a
      {"a@b", 0, ""},            // the extension rule finds a@b.dat
      {"folder@v.dat", 0, ""},   // a folder, not a store
      {"@v.dat", 0, ""},         // nothing before the @
      {"s@v", 0, ""},            // the version
      {"./s@v", 0, ""},
      {"s/@v", 0, ""},
      {"s@v.dat", 1, "Error: No version labelled v.dat in store \"s\"\n"},  // the store decides
      {"s@nope", 1, "Error: No version labelled nope in store \"s\"\n"},
      {"s@broken", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = run_tool({"list", c.path}, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, plain.out);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      if (!c.err.empty()) {
        EXPECT_EQ(r.err, c.err);
      }
    }
  }
  const auto broken = run_tool({"meta", "s@broken"}, dir.path());
  EXPECT_TRUE(broken.err.starts_with(
      "Error: Cannot rebuild broken from store \"s\"\n\nCaused by:\n    The rebuilt file has the SHA-256 "))
      << broken.err;
}

}  // namespace

namespace {

// A command reading a version writes over none of the store's files, as it would not over its
// input file: the store stays whole.
TEST(StorePath, NoOutputLandsOnTheStoresOwnFiles) {
  TempDir dir;
  qm_test::write_dat_fixture(dir / "plain.dat", qm_test::portal_fixture_entries(), 1024, 1);
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"store", "add", "s", "plain.dat", "--label", "v"}, dir.path()).status, 0);
  const std::string pack = "s/packs/0000000000000001.pack";
  const auto index_before = qm_test::read_file(dir / "s/store.sqlite");
  const auto pack_before = qm_test::read_file(dir / pack);
  const std::vector<std::vector<std::string>> writes = {
      {"export", "s@v", "0x01000001", "-o", "s/store.sqlite"},
      {"export", "s@v", "0x01000002", "-o", pack},
      {"extract", "s@v", "0x01000001", "-o", "s/store.sqlite"},
      {"qma-pack", "s@v", pack},
  };
  for (const auto& args : writes) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const auto r = run_tool(args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is the input file \"s@v\""), std::string::npos) << r.err;
  }
  EXPECT_EQ(qm_test::read_file(dir / "s/store.sqlite"), index_before);
  EXPECT_EQ(qm_test::read_file(dir / pack), pack_before);
  EXPECT_EQ(run_tool({"store", "verify", "s"}, dir.path()).status, 0);
}

}  // namespace
