/*
 * Drives the qma-pack command over a temporary input directory and checks its messages, its exit
 * status and the archive bytes it writes, parsed back with parse_qma. Input file names give each
 * entry's ID and type in hex, and the output name picks the namespace. The tests cover which names
 * are skipped or rejected, listing order across worker threads, which directory entries count,
 * optional compression, and that a failed run leaves no output or temporary file and keeps an
 * existing archive. The helpers rebuild the tool's exact messages, including OS error text through
 * IoError::from_errno.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qma_builder.hpp"
#include "quillmere_dat/io_error.hpp"
#include "run_program.hpp"
#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;
using qm_test::ns_bytes;
using qm_test::parse_qma;
using qm_test::run_tool;
using Bytes = std::vector<unsigned char>;

// The first stdout line of every run with the fixture's default paths; both paths are printed
// quoted.
const std::string kFirst = "Packing files from \"in\" into \"out.qma\"\n";
std::string skip_line(const std::string& name) {
  return "Skipping " + name + " (expected format: [ID].[TYPE] in hex)\n";
}
// Formats the count and the quoted output name exactly as the tool's closing line does.
std::string success(int count, const std::string& output = "out.qma") {
  return fmt::format("Successfully packed {} files into \"{}\"\n", count, output);
}
// Gives the message text the tool prints for an errno value, so expected strings follow the
// platform's own wording.
std::string os_error(int err) { return quillmere_dat::IoError::from_errno(err).message; }

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Seeded mt19937 output truncated to bytes: the same on every run, and random enough that
// compression does not shrink it.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<unsigned char>(rng());
  return b;
}

// The directory's entry names in the order the operating system lists them.
std::vector<std::string> listing_order(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // Skips . and .. but otherwise keeps readdir's order, which is the order the tool's skip
  // messages must follow.
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// An order-free view of a directory, used to prove that no stray or temporary files remain.
std::set<std::string> names_in(const fs::path& dir) {
  auto v = listing_order(dir);
  return {v.begin(), v.end()};
}

// Slices the bytes stored for a record, comp_size bytes from its offset, which is what sits on
// disk whether or not the entry is compressed.
Bytes stored(const Bytes& archive, const qm_test::QmaRecord& r) {
  return Bytes(archive.begin() + static_cast<std::ptrdiff_t>(r.offset),
               archive.begin() + static_cast<std::ptrdiff_t>(r.offset + r.comp_size));
}

class QmaPack : public ::testing::Test {
 protected:
  // Every fixture test starts with an empty in/ directory inside its TempDir.
  void SetUp() override { fs::create_directory(dir / "in"); }
  void put(const std::string& name, const Bytes& bytes) { qm_test::write_file(dir / "in" / name, bytes); }
  // Runs qma-pack with in and the given output (out.qma by default) from the temp directory,
  // appending any extra options after the two paths.
  qm_test::ToolRun pack(std::vector<std::string> extra = {}, const std::string& output = "out.qma") {
    std::vector<std::string> args = {"qma-pack", "in", output};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool(args, dir.path());
  }
  Bytes archive(const std::string& output = "out.qma") { return qm_test::read_file(dir / output); }
  qm_test::TempDir dir;
};

TEST(QmaPackNames, FileNamesGiveIdAndTypeInHex) {
  struct Case {
    std::string name;
    std::uint32_t id, type;
  };
  // A leading '+' and leading zeros are accepted and digits are case-insensitive; eleven zero
  // digits still parse because only the value must fit in 32 bits.
  const std::vector<Case> cases = {
      {"1A.6", 0x1A, 6}, {"7f.B", 0x7F, 0xB}, {"+1A.6", 0x1A, 6}, {"0001A.6", 0x1A, 6},
      {"ffffffff.+FFFFFFFF", 0xFFFFFFFF, 0xFFFFFFFF}, {"00000000000.0", 0, 0},
  };
  for (const auto& c : cases) {
    qm_test::TempDir dir;
    fs::create_directory(dir / "in");
    qm_test::write_file(dir / "in" / c.name, text("payload of " + c.name));
    auto r = run_tool({"qma-pack", "in", "out.qma"}, dir.path());
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(r.out, kFirst + success(1)) << c.name;
    EXPECT_EQ(r.err, "");
    const auto bytes = qm_test::read_file(dir / "out.qma");
    const auto p = parse_qma(bytes);
    ASSERT_EQ(p.records.size(), 1u) << c.name;
    EXPECT_EQ(p.records[0].file_id, c.id) << c.name;
    EXPECT_EQ(p.records[0].type_id, c.type) << c.name;
    // An output name without cell sends entries to eor/portal, and without compression no flags
    // are set.
    EXPECT_EQ(p.records[0].ns, ns_bytes("eor/portal"));
    EXPECT_EQ(p.records[0].flags, 0);
    EXPECT_EQ(stored(bytes, p.records[0]), text("payload of " + c.name));
  }
}

TEST(QmaPackNames, NamespaceFollowsTheOutputName) {
  // The namespace is eor/cell when the output's stem, the name without its last extension,
  // contains cell in any case: cell_data, CELL, MyCells.v2 and .cell qualify, while out.cell and
  // cel.l do not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cell_data.qma", "eor/cell"}, {"CELL.qma", "eor/cell"},      {"sub/MyCells.v2.qma", "eor/cell"},
      {".cell", "eor/cell"},         {"portal.qma", "eor/portal"},  {"out.qma", "eor/portal"},
      {"out.cell", "eor/portal"},    {"sub/../cel.l", "eor/portal"},
  };
  for (const auto& [output, label] : cases) {
    qm_test::TempDir dir;
    fs::create_directory(dir / "in");
    fs::create_directory(dir / "sub");
    qm_test::write_file(dir / "in" / "5.6", text("x"));
    auto r = run_tool({"qma-pack", "in", output}, dir.path());
    ASSERT_EQ(r.status, 0) << output << r.err;
    // The printed output path is the argument as given, not a resolved path.
    EXPECT_EQ(r.out, "Packing files from \"in\" into \"" + output + "\"\n" + success(1, output));
    const auto p = parse_qma(qm_test::read_file(dir / output));
    ASSERT_EQ(p.spans.size(), 1u);
    EXPECT_EQ(p.spans[0].ns, ns_bytes(label)) << output;
  }
}

TEST_F(QmaPack, PathsArePrintedInQuotedDebugForm) {
  fs::create_directory(dir / "in \"x\"");
  qm_test::write_file(dir / "in \"x\"" / "1.2", text("a"));
  // Inside the quotes a double quote is printed with a backslash before it and a backslash is
  // doubled, for both the input and the output path.
  auto r = run_tool({"qma-pack", "in \"x\"", "a\\b.qma"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Packing files from \"in \\\"x\\\"\" into \"a\\\\b.qma\"\n"
                   "Successfully packed 1 files into \"a\\\\b.qma\"\n");
}

TEST_F(QmaPack, SkipsNamesWithoutExactlyOneDotInListingOrder) {
  put("1A", text("no dot"));
  put("a.b.c", text("two dots"));
  put("...", text("dots only"));
  put("10.6", text("kept"));
  put("2.7", text("kept too"));
  put("\xFF.6", text("name not UTF-8: counts as the empty name"));
  std::string expected = kFirst;
  // Skip lines follow readdir order; the non-UTF-8 name has one dot but is still skipped, printed
  // as an empty name.
  for (const auto& name : listing_order(dir / "in")) {
    if (name == "10.6" || name == "2.7") continue;
    expected += skip_line(name == "\xFF.6" ? "" : name);
  }
  expected += success(2);
  auto r = pack();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  const auto p = parse_qma(archive());
  ASSERT_EQ(p.records.size(), 2u);
  EXPECT_EQ(p.records[0].file_id, 2u);  // sorted by ID, not by listing
  EXPECT_EQ(p.records[1].file_id, 0x10u);
}

// The listing is described on several threads in batches of names: whatever the number, the
// skip messages come in listing order, the first bad name in that order is the error, and the
// archive is the same bytes.
TEST_F(QmaPack, ListingOnManyThreadsKeepsListingOrder) {
  // IDs 0 to 0x5DB written in hex, so all 1500 files are accepted; the 40 skip names have no dot.
  for (int i = 0; i < 1500; ++i) put(fmt::format("{:X}.6", i), text(fmt::format("payload {}", i)));
  for (int i = 0; i < 40; ++i) put(fmt::format("skip{}", i), text("no dot"));
  std::string messages = kFirst;
  for (const auto& name : listing_order(dir / "in"))
    if (name.starts_with("skip")) messages += skip_line(name);
  Bytes first;
  // Each -j value must print the same messages and write an identical archive, compared byte for
  // byte with the first run.
  for (const char* jobs : {"1", "2", "4"}) {
    auto r = pack({"-j", jobs});
    ASSERT_EQ(r.status, 0) << jobs << r.err;
    EXPECT_EQ(r.out, messages + success(1500)) << jobs;
    if (first.empty()) first = archive();
    else EXPECT_EQ(archive(), first) << jobs;
  }
  EXPECT_EQ(parse_qma(first).records.size(), 1500u);

  // 'z' is not a hex digit, so both names fail; which one is reported depends only on which comes
  // first in listing order.
  put("zz1.6", text("bad"));
  put("zz2.6", text("bad"));
  // before collects only the skip lines listed ahead of the first bad name, since nothing listed
  // after it is printed.
  std::string before = "Packing files from \"in\" into \"bad.qma\"\n", bad;
  for (const auto& name : listing_order(dir / "in")) {
    if (name.starts_with("zz")) {
      bad = name;
      break;
    }
    if (name.starts_with("skip")) before += skip_line(name);
  }
  for (const char* jobs : {"1", "2", "4"}) {
    auto r = pack({"-j", jobs}, "bad.qma");
    EXPECT_EQ(r.status, 1) << jobs;
    EXPECT_EQ(r.out, before) << jobs;
    EXPECT_EQ(r.err, "Error: Invalid hex ID in filename: " + bad + "\n\nCaused by:\n    invalid digit found in string\n");
    // A failed run leaves no bad.qma behind, whatever the thread count.
    EXPECT_FALSE(fs::exists(dir / "bad.qma"));
  }
}

// Only 2.6 and the link 3.6 to a regular file count. A directory with a valid name, a link to a
// directory, a dangling link, a self-loop and the oddly named directory are all passed over
// without a skip message.
TEST_F(QmaPack, OnlyRegularFilesCountFollowingLinks) {
  put("2.6", text("plain"));
  fs::create_directory(dir / "in" / "1B.6");  // a directory with a good name
  qm_test::write_file(dir / "in" / "1B.6" / "1C.6", text("not entered"));
  fs::create_directory(dir / "in" / "weird name");
  qm_test::write_file(dir / "target", text("through a link"));
  fs::create_symlink(dir / "target", dir / "in" / "3.6");
  fs::create_directory_symlink(dir / "in" / "1B.6", dir / "in" / "4.6");
  fs::create_symlink(dir / "missing", dir / "in" / "5.6");
  fs::create_symlink("6.6", dir / "in" / "6.6");  // a loop: no file at its end either
  auto r = pack();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kFirst + success(2));
  const auto bytes = archive();
  const auto p = parse_qma(bytes);
  ASSERT_EQ(p.records.size(), 2u);
  // Records are sorted by ID, so index 1 is the link's entry, and it stores the target's contents.
  EXPECT_EQ(p.records[1].file_id, 3u);
  EXPECT_EQ(stored(bytes, p.records[1]), text("through a link"));
}

TEST_F(QmaPack, EmptyOrAllSkippedGivesTheEmptyArchive) {
  auto r = pack();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kFirst + success(0));
  // The exact archive written when no file is packed; it must be identical whether the directory
  // is empty or every name is skipped.
  const Bytes empty = {'Q', 'M', 'A', 0, 2, 0, 0, 0, 0, 0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(archive(), empty);

  put("README", text("skipped"));
  r = pack();
  EXPECT_EQ(r.out, kFirst + skip_line("README") + success(0));
  EXPECT_EQ(archive(), empty);
}

TEST_F(QmaPack, CompressionOnlyWithTheFlagAndOnlyWhenShorter) {
  put("1.6", Bytes(5000, 'z'));
  put("2.6", random_bytes(3000, 4));
  put("3.6", Bytes{});
  // Runs with no flag, with -c and with --compress; compression sets flag 1 only on the repetitive
  // file, because the random and the empty payloads would not get shorter.
  for (const auto& flag : {std::vector<std::string>{}, {"-c"}, {"--compress"}}) {
    auto r = pack(flag);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto p = parse_qma(archive());
    ASSERT_EQ(p.records.size(), 3u);
    const bool on = !flag.empty();
    EXPECT_EQ(p.records[0].flags, on ? 1 : 0);
    EXPECT_EQ(p.records[0].size, 5000u);
    // size keeps the original length while comp_size is what is stored.
    EXPECT_EQ(on, p.records[0].comp_size < 5000u);
    EXPECT_EQ(p.records[1].flags, 0);
    EXPECT_EQ(p.records[1].comp_size, 3000u);
    EXPECT_EQ(p.records[2].flags, 0);
    EXPECT_EQ(p.records[2].comp_size, 0u);
  }
  // The compressed archive passes the independent checks, and the tool reads it back.
  auto check = qm_test::run_program({"python3", (fs::path(QM_SOURCE_DIR) / "tests/py/check_qma.py").string(), "--written",
                                     "--zstd", "zstd", (dir / "out.qma").string()});
  EXPECT_EQ(check.out, "ok\n") << check.err;
  // Export needs no --namespace here because the archive has one namespace, and it returns the
  // 5000 decompressed bytes.
  auto exported = run_tool({"export", "out.qma", "1", "-o", "one.bin"}, dir.path());
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(qm_test::read_file(dir / "one.bin"), Bytes(5000, 'z'));
}

TEST_F(QmaPack, BadNamesStopTheCommand) {
  struct Case {
    std::vector<std::string> files;
    std::string err;
  };
  // Each half around the dot is parsed as an integer: an empty half, a sign without digits, a
  // minus sign, a non-hex digit or a value over 32 bits stops the run. 1A.6 and 001a.7 collide
  // although their types differ, because the duplicate check uses namespace and ID.
  const std::vector<Case> cases = {
      {{"1A.bin"}, "Error: Invalid hex Type ID in filename: 1A.bin\n\nCaused by:\n    invalid digit found in string\n"},
      {{".hidden"}, "Error: Invalid hex ID in filename: .hidden\n\nCaused by:\n    cannot parse integer from empty string\n"},
      {{"123456789.6"},
       "Error: Invalid hex ID in filename: 123456789.6\n\nCaused by:\n    number too large to fit in target type\n"},
      {{"1.100000000"},
       "Error: Invalid hex Type ID in filename: 1.100000000\n\nCaused by:\n    number too large to fit in target type\n"},
      {{"1A."}, "Error: Invalid hex Type ID in filename: 1A.\n\nCaused by:\n    cannot parse integer from empty string\n"},
      {{"+.6"}, "Error: Invalid hex ID in filename: +.6\n\nCaused by:\n    invalid digit found in string\n"},
      {{"-1.6"}, "Error: Invalid hex ID in filename: -1.6\n\nCaused by:\n    invalid digit found in string\n"},
      {{"1A.6", "001a.7"}, "Error: Duplicate namespaced file eor/portal:0000001A detected\n"},
  };
  for (const auto& c : cases) {
    qm_test::TempDir d;
    fs::create_directory(d / "in");
    for (const auto& f : c.files) qm_test::write_file(d / "in" / f, text(f));
    auto r = run_tool({"qma-pack", "in", "out.qma"}, d.path());
    EXPECT_EQ(r.status, 1) << c.files[0];
    EXPECT_EQ(r.out, kFirst) << c.files[0];
    EXPECT_EQ(r.err, c.err);
    // Nothing but in/ remains in the temp directory, not even a temporary file.
    EXPECT_FALSE(fs::exists(d / "out.qma")) << c.files[0];
    EXPECT_EQ(names_in(d.path()), std::set<std::string>{"in"});
  }
}

// A missing path and a regular file both fail when the directory is read, after the first line has
// been printed; the cause is the OS text for ENOENT or ENOTDIR.
TEST_F(QmaPack, UnreadableInputDirectory) {
  auto r = run_tool({"qma-pack", "missing", "out.qma"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Packing files from \"missing\" into \"out.qma\"\n");
  EXPECT_EQ(r.err, "Error: Failed to read input directory\n\nCaused by:\n    " + os_error(ENOENT) + "\n");
  qm_test::write_file(dir / "afile", text("x"));
  r = run_tool({"qma-pack", "afile", "out.qma"}, dir.path());
  EXPECT_EQ(r.err, "Error: Failed to read input directory\n\nCaused by:\n    " + os_error(ENOTDIR) + "\n");
  EXPECT_FALSE(fs::exists(dir / "out.qma"));
}

TEST_F(QmaPack, UnwritableOutputReportsTheChain) {
  put("1.6", text("x"));
  fs::create_directory(dir / "taken");
  // An existing directory as output fails with EISDIR, and the error chain has two levels: the IO
  // error and its OS cause.
  auto r = pack({}, "taken");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Packing files from \"in\" into \"taken\"\n");
  EXPECT_EQ(r.err, "Error: Failed to write QMA file\n\nCaused by:\n    0: IO error: " + os_error(EISDIR) + "\n    1: " +
                       os_error(EISDIR) + "\n");
  // A missing parent directory gives ENOENT in the same two-level chain.
  r = pack({}, "nowhere/out.qma");
  EXPECT_EQ(r.err, "Error: Failed to write QMA file\n\nCaused by:\n    0: IO error: " + os_error(ENOENT) + "\n    1: " +
                       os_error(ENOENT) + "\n");
}

TEST_F(QmaPack, FailureLeavesAnExistingOutputAndNoTemporaryFile) {
  const Bytes precious = text("an archive from an earlier run\n");
  qm_test::write_file(dir / "out.qma", precious);
  put("1.6", random_bytes(8192, 1));

  // The writing itself fails: the tool may not grow a file past 512 bytes.
  const std::string script = "trap '' XFSZ; ulimit -f 1; cd \"$1\" && exec \"$2\" qma-pack in out.qma";
  // Ignoring XFSZ makes the oversized write fail with EFBIG instead of ending the process. The
  // script receives the directory as $1 and the absolute tool path as $2, and the 8192
  // uncompressed random bytes cannot fit under the limit.
  auto r = qm_test::run_program({"sh", "-c", script, "sh", dir.path().string(), fs::absolute(qm_test::tool_path()).string()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, kFirst);
  EXPECT_EQ(r.err, "Error: Failed to write QMA file\n\nCaused by:\n    0: IO error: " + os_error(EFBIG) + "\n    1: " +
                       os_error(EFBIG) + "\n");
  // The earlier archive is untouched, and no temporary file is left next to it.
  EXPECT_EQ(archive(), precious);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in", "out.qma"}));

  // Reading the input fails.
  put("1A.bin", text("bad name"));
  r = pack();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(archive(), precious);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in", "out.qma"}));

  // Success replaces it.
  fs::remove(dir / "in" / "1A.bin");
  // Once the bad name is removed the run succeeds, and out.qma is replaced by an archive holding
  // the one packed entry.
  r = pack();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_qma(archive()).records.size(), 1u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in", "out.qma"}));
}

}  // namespace
