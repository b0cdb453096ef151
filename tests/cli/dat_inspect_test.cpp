/*
 * Tests the tool's read-only commands on DAT databases (list, meta, info, export) and the rules by
 * which a path picks a provider. Each test builds a database in a temporary folder with
 * DatBuilder, runs the tool in that folder through run_tool, and compares the exit status and the
 * exact text of standard output and standard error. portal_fixture supplies six entries for the
 * list, info and export tests, and the other tests build their own small or damaged files.
 * Failures print as "Error: ..." and sometimes add a "Caused by:" chain.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "dat_builder.hpp"
#include "run_tool.hpp"

namespace {

// Appends a newline to each line so that the expected text ends the way the tool's output does. An
// empty vector gives an empty string.
std::string fmt_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

using qm_test::DatBuilder;
using qm_test::run_tool;
using qm_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

// A payload of n equal bytes, so an exported file can be compared byte for byte with what was
// stored.
Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// Entries spread so that the tree order differs from the ID order.
std::filesystem::path portal_fixture(const TempDir& dir, const std::string& name = "portal.dat") {
  // Block size 1024 with dataset 1 is the pair that meta names eor/portal.
  DatBuilder b(1024, 1);
  b.tree_shape(2, 3).scatter(9);
  b.add(0x0E00000E, filled(40, 0xEE));
  b.add(0x06000010, filled(2000, 0x66));
  b.add(0x01000001, filled(10, 0x11));
  // The true argument gives this entry flags 1, which the listing shows as Flags: 00000001. Export
  // still yields the original 64 bytes.
  b.add(0x0A000002, filled(64, 0x0A), true);
  b.add(0x0B000003, filled(3, 0x0B));
  // Sorted last in the listing and typed as Iteration (Metadata).
  b.add(0xFFFF0001, filled(8, 0xFF));
  const auto path = dir / name;
  b.write(path);
  return path;
}

TEST(DatInspect, ListIsSortedByIdWithPaddedColumns) {
  TempDir dir;
  portal_fixture(dir);
  auto r = run_tool({"list", "portal.dat"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  // Cuts the output at each newline. Text after the last newline would be dropped, so every line
  // must end in one.
  for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 6u);
  // The type and size columns are padded with spaces so the separators line up. The offset is left
  // unchecked because it depends on where the builder placed the blocks.
  EXPECT_TRUE(lines[0].starts_with("01000001 - Model (OBJ)               - Size: 10         - Offset: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" - Flags: 00000000"));
  EXPECT_TRUE(lines[1].starts_with("06000010 - Texture (DDS/JPG)         - Size: 2000       - Offset: "));
  EXPECT_TRUE(lines[2].starts_with("0A000002 - Audio (WAV)               - Size: "));
  EXPECT_TRUE(lines[2].ends_with(" - Flags: 00000001"));
  // The ID's leading byte 0B has no type name, so the listing prints Unknown.
  EXPECT_TRUE(lines[3].starts_with("0B000003 - Unknown                   - Size: 3          - Offset: "));
  EXPECT_TRUE(lines[4].starts_with("0E00000E - Table                     - Size: 40         - Offset: "));
  EXPECT_TRUE(lines[5].starts_with("FFFF0001 - Iteration (Metadata)      - Size: 8          - Offset: "));
}

TEST(DatInspect, MetaNamesTheDataset) {
  struct Case {
    std::uint32_t magic, block, dataset;
    const char* ns_line;
  };
  // The namespace depends on the magic, the block size and the dataset together. 1024 with dataset
  // 2 names nothing, and neither does 256 with dataset 2 under another magic.
  for (const auto& c : {Case{0x5442, 1024, 1, "Namespace:   eor/portal"}, Case{0x5442, 256, 2, "Namespace:   eor/cell"},
                        Case{0x5442, 1024, 2, "Namespace:   <unknown retail dataset>"},
                        Case{0x1234, 256, 2, "Namespace:   <unknown retail dataset>"}}) {
    TempDir dir;
    DatBuilder b(c.block, c.dataset, c.magic);
    // Two entries, so the first line and File Count both say 2.
    b.add(0x06000001, filled(5, 1)).add(0x06000002, filled(5, 2));
    b.write(dir / "x.dat");
    auto r = run_tool({"meta", "x.dat"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The magic prints as 0x followed by eight hex digits, whatever its value.
    EXPECT_EQ(r.out, fmt_lines({"Loaded DAT provider with 2 files.", "--- Meta Information ---",
                                "Provider:    DAT", "File Count:  2",
                                std::string("Magic:       0x") + (c.magic == 0x5442 ? "00005442" : "00001234"),
                                "Block Size:  " + std::to_string(c.block), "Dataset:     " + std::to_string(c.dataset),
                                c.ns_line}));
  }
}

TEST(DatInspect, InfoFoundAndNotFound) {
  TempDir dir;
  portal_fixture(dir);
  // A --namespace option is accepted here and does not change the report.
  auto found = run_tool({"info", "portal.dat", "0x0B000003", "--namespace", "ignored"}, dir.path());
  ASSERT_EQ(found.status, 0);
  EXPECT_TRUE(found.out.starts_with("File ID: 0B000003\nType:    Unknown\nSize:    3\nOffset:  ")) << found.out;
  EXPECT_TRUE(found.out.ends_with("\nFlags:   00000000\n"));
  // Without 0x the ID is read as decimal: 123 is 0x7B, printed as 0000007B. A missing ID is only
  // reported, and the status stays 0.
  auto missing = run_tool({"info", "portal.dat", "123"}, dir.path());
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "File ID 0000007B not found.\n");
  // The provider is opened before the ID is read: a missing file wins over a bad ID.
  auto both_bad = run_tool({"info", "absent.dat", "zz"}, dir.path());
  EXPECT_EQ(both_bad.status, 1);
  EXPECT_EQ(both_bad.err,
            "Error: Failed to open file at absent.dat: No such file or directory\n\nCaused by:\n"
            "    No such file or directory\n");
  // With the database present, the ID parse fails on its own and has no Caused by chain.
  auto bad_id = run_tool({"info", "portal.dat", "zz"}, dir.path());
  EXPECT_EQ(bad_id.status, 1);
  EXPECT_EQ(bad_id.err, "Error: invalid digit found in string\n");
}

TEST(DatInspect, ExportWritesDecompressedPayload) {
  TempDir dir;
  portal_fixture(dir);
  // With no -o, the output goes to the working folder as the ID in eight hex digits plus .bin.
  auto r = run_tool({"export", "portal.dat", "0x0A000002"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Exported 0A000002 to \"0A000002.bin\"\n");
  EXPECT_EQ(qm_test::read_file(dir / "0A000002.bin"), filled(64, 0x0A));
  auto named = run_tool({"export", "portal.dat", "0E00000E", "-o", "t.bin"}, dir.path());
  EXPECT_EQ(named.out, "Exported 0E00000E to \"t.bin\"\n");
  // 0E00000E is decimal digits: read as decimal, so it names another file.
  EXPECT_EQ(run_tool({"export", "portal.dat", "0x0E00000E"}, dir.path()).out, "Exported 0E00000E to \"0E00000E.bin\"\n");
  // Unlike info, export treats a missing ID as an error with status 1, and it creates no file.
  auto missing = run_tool({"export", "portal.dat", "0x01000002"}, dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: File ID 01000002 not found in provider\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "01000002.bin"));
  // The output's folder does not exist, so the system's message is reported as is.
  auto no_dir = run_tool({"export", "portal.dat", "0x01000001", "-o", "nodir/x.bin"}, dir.path());
  EXPECT_EQ(no_dir.status, 1);
  EXPECT_EQ(no_dir.err, "Error: No such file or directory\n");
}

TEST(DatInspect, ProviderOpeningRules) {
  TempDir dir;
  portal_fixture(dir, "portal.dat");
  // Extensions match without regard to case.
  std::filesystem::copy_file(dir / "portal.dat", dir / "UPPER.DAT");
  std::filesystem::copy_file(dir / "portal.dat", dir / "archive.bak");  // never opened itself
  auto upper = run_tool({"meta", "UPPER.DAT"}, dir.path());
  EXPECT_EQ(upper.status, 0) << upper.err;
  // A bare name opens the .dat of that name, which loads all six entries.
  auto no_ext = run_tool({"meta", "portal"}, dir.path());
  EXPECT_EQ(no_ext.status, 0) << no_ext.err;
  EXPECT_TRUE(no_ext.out.starts_with("Loaded DAT provider with 6 files.\n"));
  // A path with another extension succeeds only when the same stem with a known extension exists.
  // portal.dat exists, but archive.dat does not.
  auto other = run_tool({"meta", "portal.bak"}, dir.path());
  EXPECT_EQ(other.status, 0);
  auto none = run_tool({"meta", "archive.bak"}, dir.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: Could not open provider for \"archive.bak\". Expected .qma or .dat\n");
  // A bare name fails the same way when its folder holds no matching database.
  auto none2 = run_tool({"list", "data/portal"}, dir.path());
  EXPECT_EQ(none2.err, "Error: Could not open provider for \"data/portal\". Expected .qma or .dat\n");
  // Only letters are lowered: an extension with a digit names no kind, and UPPER.dat is not there.
  std::filesystem::copy_file(dir / "portal.dat", dir / "UPPER.D4T");
  auto digit = run_tool({"list", "UPPER.D4T"}, dir.path());
  EXPECT_EQ(digit.err, "Error: Could not open provider for \"UPPER.D4T\". Expected .qma or .dat\n");
  // A .qma path is read as an archive, whatever it holds; no fallback to the DAT reader.
  std::filesystem::copy_file(dir / "portal.dat", dir / "fake.qma");
  auto fake = run_tool({"meta", "fake.qma"}, dir.path());
  EXPECT_EQ(fake.status, 1);
  EXPECT_EQ(fake.err, "Error: Invalid magic for format: QMA\n");
}

// A folder named like a database or an archive opens, and reading it fails: the system's error,
// nothing written.
TEST(DatInspect, FolderGivenAsTheInputIsAReadError) {
  TempDir dir;
  // Both known extensions are tried as folders with every command.
  for (const char* input : {"folder.dat", "folder.qma"}) {
    std::filesystem::create_directory(dir / input);
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"meta"}, {"list"}, {"info", "0x06000001"}, {"export", "0x06000001", "-o", "x.bin"}}) {
      // Puts the input after the command name, ahead of any ID or option.
      args.insert(args.begin() + 1, input);
      SCOPED_TRACE(args[0] + " " + input);
      auto r = run_tool(args, dir.path());
      EXPECT_EQ(r.status, 1);
      // Matched against the system's text for EISDIR rather than a fixed string.
      EXPECT_NE(r.err.find(std::strerror(EISDIR)), std::string::npos) << r.err;
    }
  }
  // The export never got far enough to create its output.
  EXPECT_FALSE(std::filesystem::exists(dir / "x.bin"));
}

TEST(DatInspect, DamagedDatabaseReportsTheReaderError) {
  TempDir dir;
  // 100 zero bytes are too short for the header, so parsing stops at its first field, magic.
  qm_test::write_file(dir / "short.dat", Bytes(100, 0));
  auto r = run_tool({"meta", "short.dat"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Binary read error: failed to fill whole buffer (While parsing field "
                                "'magic' in DatHeader at "))
      << r.err;
  EXPECT_NE(r.err.find("\n\nCaused by:\n    failed to fill whole buffer (While parsing field 'magic'"),
            std::string::npos);
  DatBuilder b(1024, 1);
  // The header is whole, but the root block lies past the end of the file. Reading the tree then
  // runs out of bytes, and this error names no field.
  b.root(0x00FFFFF0);
  b.write(dir / "root.dat");
  auto io = run_tool({"list", "root.dat"}, dir.path());
  EXPECT_EQ(io.err, "Error: IO error: failed to fill whole buffer\n\nCaused by:\n    failed to fill whole buffer\n");
}

}  // namespace
