/*
 * Runs the inspection commands (meta, list, info, export, spell-export) against QMA archives that
 * QmaArchiveBuilder writes into a TempDir, and compares exact stdout, stderr and exit status. Each
 * test builds its archive, writes it with write_file, then calls run_tool with the temp directory
 * as the working directory, so relative names like two.qma resolve there. Expected offsets, sizes
 * and metadata lengths follow the builder's byte layout, so a change to that layout changes these
 * strings.
 */
#include <gtest/gtest.h>

#include "qma_builder.hpp"
#include "run_tool.hpp"

namespace {

using qm_test::QmaArchiveBuilder;
using qm_test::run_tool;
using qm_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Two namespaces; offsets follow from the builder's layout (payloads from 24 on).
std::filesystem::path two_namespaces(const TempDir& dir) {
  // Entries of one namespace are added one after another, so each namespace's entries sit together
  // in storage.
  QmaArchiveBuilder b;
  b.add("eor/cell", 0x3A5FFFFF, 0xFE, Bytes(10, 1));
  b.add("eor/cell", 0x3A5FFFFE, 0xFF, Bytes(5, 2));  // out of order on purpose: listed as stored
  // Flags 0x04 is what info later reports as Pruned: true.
  b.add("eor/portal", 0x06000001, 6, Bytes(7, 3), 0x04);
  // Flags 0x01 marks this entry compressed, and 99 is the size list and info report for it, while
  // only 3 bytes are stored; those bytes do not decompress, which the export checks below rely on.
  b.add("eor/portal", 0x0E00000E, 0x1234, Bytes(3, 4), 0x01, 99);
  const auto path = dir / "two.qma";
  qm_test::write_file(path, b.build());
  return path;
}

TEST(QmaInspect, MetaCountsNamespacesInByteOrder) {
  TempDir dir;
  two_namespaces(dir);
  auto r = run_tool({"meta", "two.qma"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // 24 header + 25 payload bytes, then 4 + 2 * 40 bytes of metadata.
  EXPECT_EQ(r.out,
            "Loaded QMA provider with 4 files.\n--- Meta Information ---\nProvider:    QMA\nFile Count:  4\n"
            "Version:     2\nIndex Offs:  0x00000085\nMeta Size:   84\nNamespaces:  2\n"
            "  eor/cell -> 2 entries\n  eor/portal -> 2 entries\n");
  // An archive with no entries still opens, succeeds and reports zero namespaces.
  QmaArchiveBuilder empty;
  qm_test::write_file(dir / "empty.qma", empty.build());
  auto e = run_tool({"meta", "empty.qma"}, dir.path());
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_TRUE(e.out.ends_with("Namespaces:  0\n")) << e.out;
}

TEST(QmaInspect, ListInIndexOrderWithWideColumns) {
  TempDir dir;
  two_namespaces(dir);
  auto r = run_tool({"list", "two.qma"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Offsets step by each previous stored size: 0x18 = 24, plus 10 gives 0x22, plus 5 gives 0x27,
  // plus 7 gives 0x2E. An unknown type prints as Unknown with its number, and the Size column is
  // padded to ten characters.
  EXPECT_EQ(r.out,
            "eor/cell:3A5FFFFF - Landblock (Terrain) (0x000000FE) - Size: 10         - Offset: 00000018 - Flags: 00\n"
            "eor/cell:3A5FFFFE - LandblockInfo (Static) (0x000000FF) - Size: 5          - Offset: 00000022 - Flags: 00\n"
            "eor/portal:06000001 - Texture (DDS/JPG) (0x00000006) - Size: 7          - Offset: 00000027 - Flags: 04\n"
            "eor/portal:0E00000E - Unknown (0x00001234)         - Size: 99         - Offset: 0000002E - Flags: 01\n");
}

TEST(QmaInspect, ListShowsLargeOffsetsAndStopsAtABadNamespace) {
  TempDir dir;
  QmaArchiveBuilder b;
  b.add("eor/portal", 1, 1, Bytes(4, 1));
  b.last().offset = 0x123456789ull;  // shown in full; never read by list
  b.add("eor/portal", 2, 1, Bytes(4, 2));
  // The span table is set by hand to claim both records for eor/portal, while the second record's
  // own namespace bytes carry a stray byte after the terminator.
  b.last().ns = qm_test::ns_bytes("eor/portal");
  b.last().ns[12] = 'x';  // trailing bytes after the terminating zero
  b.spans = std::vector<qm_test::QmaSpanRecord>{{qm_test::ns_bytes("eor/portal"), 0, 2}};
  qm_test::write_file(dir / "bad.qma", b.build());
  auto r = run_tool({"list", "bad.qma"}, dir.path());
  // list prints each record before the bad one, then stops with status 1 and the namespace error
  // on stderr.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "eor/portal:00000001 - Model (OBJ) (0x00000001)     - Size: 4          - Offset: 123456789 - Flags: 00\n");
  EXPECT_EQ(r.err, "Error: Invalid namespace: namespace bytes must be zero-padded without embedded trailing data\n");
  // meta gets as far as Meta Size, which is 4 + 40 bytes for the single span, before it fails.
  auto meta = run_tool({"meta", "bad.qma"}, dir.path());
  EXPECT_EQ(meta.status, 1);
  EXPECT_TRUE(meta.out.ends_with("Meta Size:   44\n")) << meta.out;
}

TEST(QmaInspect, InfoAndExportNeedANamespaceWhenThereAreSeveral) {
  TempDir dir;
  two_namespaces(dir);
  // With two namespaces an ID alone is refused, even though 06000001 exists only in eor/portal.
  auto many = run_tool({"info", "two.qma", "0x06000001"}, dir.path());
  EXPECT_EQ(many.status, 1);
  EXPECT_EQ(many.err, "Error: Other error: QMA v2 archive contains multiple namespaces; explicit namespace lookup is required\n");
  auto info = run_tool({"info", "two.qma", "0x06000001", "--namespace", "eor/portal"}, dir.path());
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out,
            "Namespace: eor/portal\nFile ID:   06000001\nType:      Texture (DDS/JPG) (0x00000006)\nSize:      7\n"
            "Offset:    00000027\nFlags:     04\nPruned:    true\nCompressed:false\n");
  // An empty label is rejected before any lookup; an ID missing from the named namespace is
  // reported as not found, padded to eight hex digits.
  EXPECT_EQ(run_tool({"info", "two.qma", "1", "--namespace", ""}, dir.path()).err,
            "Error: Invalid namespace: namespace label cannot be empty\n");
  EXPECT_EQ(run_tool({"info", "two.qma", "5", "--namespace", "eor/cell"}, dir.path()).err,
            "Error: File ID 00000005 not found in provider\n");

  // The default export name joins the namespace, with '/' replaced by '_', and the eight-digit ID,
  // as eor_cell_3A5FFFFF.bin shows.
  auto exp = run_tool({"export", "two.qma", "0x3A5FFFFF", "--namespace", "eor/cell"}, dir.path());
  ASSERT_EQ(exp.status, 0) << exp.err;
  EXPECT_EQ(exp.out, "Exported 3A5FFFFF to \"eor_cell_3A5FFFFF.bin\"\n");
  EXPECT_EQ(qm_test::read_file(dir / "eor_cell_3A5FFFFF.bin"), Bytes(10, 1));
  // A label that names no namespace: not found, and the bare default name would have been used.
  auto none = run_tool({"export", "two.qma", "0x3A5FFFFF", "--namespace", "eor/none"}, dir.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: File ID 3A5FFFFF not found in provider\n");
  // A compressed entry that does not decompress: the error, and no output opened, on a file or
  // on standard output.
  for (const char* target : {"x.bin", "-"}) {
    auto bad = run_tool({"export", "two.qma", "0x0E00000E", "--namespace", "eor/portal", "-o", target}, dir.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "Error: Failed to recover compressed file 0E00000E\n");
  }
  // The failed decompression happens before x.bin would be created, so no file is left behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "x.bin"));
}

TEST(QmaInspect, OpeningFailuresAreReported) {
  TempDir dir;
  // A zero-byte file fails while the header is read, and the error chain repeats the IO cause
  // under Caused by.
  qm_test::write_file(dir / "empty.qma", {});
  EXPECT_EQ(run_tool({"meta", "empty.qma"}, dir.path()).err,
            "Error: IO error: failed to fill whole buffer\n\nCaused by:\n    failed to fill whole buffer\n");
  QmaArchiveBuilder v1;
  // A header with version 1 is rejected as unsupported.
  v1.version = 1;
  qm_test::write_file(dir / "v1.qma", v1.build());
  EXPECT_EQ(run_tool({"list", "v1"}, dir.path()).err, "Error: Unsupported version: 1\n");  // found by extension
}

}  // namespace

namespace {

// spell-export follows the same namespace rule as info: with two namespaces and no --namespace it
// fails with nothing on stdout.
TEST(QmaInspect, SpellExportFromAnArchiveWithSeveralNamespaces) {
  TempDir dir;
  QmaArchiveBuilder b;
  b.add("eor/cell", 0x0E00000E, 0x0E, Bytes(3, 0));
  b.add("eor/portal", 0x0E00000E, 0x0E, {0x0E, 0, 0, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0});  // an empty table
  qm_test::write_file(dir / "two.qma", b.build());
  auto r = run_tool({"spell-export", "two.qma"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Other error: QMA v2 archive contains multiple namespaces; explicit namespace lookup is required\n");
  // The JSON fileId is 0x0E00000E in decimal (234881038), and the --fields value is echoed back as
  // a list.
  auto ok = run_tool({"spell-export", "two.qma", "--namespace", "eor/portal", "--fields", "name"}, dir.path());
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\n  \"fileId\": 234881038,\n  \"fields\": [\n    \"name\"\n  ],\n  \"spells\": {}\n}\n");
  // The three-byte eor/cell payload is too short to hold the table's id field, so the parse error
  // names that field and the SpellTable type.
  auto bad = run_tool({"spell-export", "two.qma", "--namespace", "eor/cell"}, dir.path());
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("Error: Binary read error: failed to fill whole buffer (While parsing field 'id' in SpellTable"))
      << bad.err;
}

}  // namespace
