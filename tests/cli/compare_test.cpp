// hash and diff, run as a user runs them, on containers the fixture builders write; manifests
// checked by sha256sum itself.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "archive_entries.hpp"
#include "container_fixtures.hpp"
#include "dat_builder.hpp"
#include "json_schema_check.hpp"
#include "qma_builder.hpp"
#include "quillmere_dat/sha256.hpp"
#include "records_builder.hpp"
#include "run_program.hpp"
#include "run_tool.hpp"
#include "spell_builder.hpp"

namespace {

namespace fs = std::filesystem;
using qm_test::ArchiveEntry;
using qm_test::FixtureEntry;
using qm_test::run_tool;
using qm_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

// The path column of hash's lines.
std::string paths_of(const std::string& manifest) {
  // Each line is read as a 64-character digest and two spaces, 66 characters, then the path:
  // "<digest>  00000005.FE\n" yields "00000005.FE\n"; every line must end in a newline.
  std::string paths;
  for (std::size_t at = 0; at < manifest.size();) {
    const auto end = manifest.find('\n', at);
    paths += manifest.substr(at + 66, end - at - 66) + "\n";
    at = end + 1;
  }
  return paths;
}

// Counts newline characters, so a last line without one is not counted.
std::size_t count_lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// hash's manifest of `container` checks out under sha256sum -c against unpack's folder.
void expect_sha256sum_passes(const fs::path& dir, std::vector<std::string> hash_args, std::vector<std::string> unpack_args,
                             const std::string& check_in, std::size_t entries) {
  // hash must succeed with nothing on stderr and print one manifest line per entry.
  auto hashed = run_tool(hash_args, dir);
  ASSERT_EQ(hashed.status, 0) << hashed.err;
  EXPECT_EQ(hashed.err, "");
  EXPECT_EQ(count_lines(hashed.out), entries);
  qm_test::write_file(dir / "manifest.sha256", Bytes(hashed.out.begin(), hashed.out.end()));
  auto unpacked = run_tool(unpack_args, dir);
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  // --strict makes sha256sum fail on any improperly formatted line, and running in dir/check_in
  // resolves the manifest's relative paths against unpack's files; the manifest itself is passed
  // by absolute path since it stays in dir.
  auto check = qm_test::run_program({"sha256sum", "-c", "--strict", fs::absolute(dir / "manifest.sha256").string()}, "",
                                    dir / check_in);
  EXPECT_EQ(check.status, 0) << hash_args[1] << "\n" << check.out << check.err;
  // sha256sum prints one line per checked file, so the count must equal the entries, and none may
  // say FAILED.
  EXPECT_EQ(count_lines(check.out), entries) << check.out;
  EXPECT_EQ(check.out.find("FAILED"), std::string::npos) << check.out;
}

TEST(Hash, Sha256sumChecksEveryManifestAgainstUnpacksFolder) {
  if (!qm_test::have_program("sha256sum")) GTEST_SKIP() << "sha256sum is not installed";
  TempDir dir;
  qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
  qm_test::write_dat_fixture(dir / "cell.dat", qm_test::cell_fixture_entries(), 256, 2);
  qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), true);
  // one.qma keeps only the eor/cell entries of the two-namespace fixture, written with the last
  // flag false where two.qma uses true.
  auto cells = qm_test::two_namespace_entries();
  std::erase_if(cells, [](const ArchiveEntry& e) { return e.ns != "eor/cell"; });
  qm_test::write_archive_fixture(dir / "one.qma", cells, false);

  // Expected counts: 9 portal and 6 cell entries, 3 in one.qma, 6 in two.qma and 3 when two.qma is
  // narrowed to eor/portal.
  expect_sha256sum_passes(dir.path(), {"hash", "portal.dat"}, {"unpack", "portal.dat", "p"}, "p", 9);
  expect_sha256sum_passes(dir.path(), {"hash", "cell.dat"}, {"unpack", "cell.dat", "c"}, "c", 6);
  expect_sha256sum_passes(dir.path(), {"hash", "one.qma"}, {"unpack", "one.qma", "o"}, "o", 3);
  expect_sha256sum_passes(dir.path(), {"hash", "two.qma"}, {"unpack", "two.qma", "t"}, "t", 6);
  expect_sha256sum_passes(dir.path(), {"hash", "two.qma", "--namespace", "eor/portal"},
                          {"unpack", "two.qma", "n", "--namespace", "eor/portal"}, "n", 3);
}

TEST(Hash, LinesFollowUnpacksOrderAndNames) {
  TempDir dir;
  qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), true);
  auto r = run_tool({"hash", "two.qma"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  // Builds each expected line: digest, two spaces, a namespace folder with '/' turned to '_', the
  // ID as eight uppercase hex digits, a dot and the type in uppercase hex without padding, all in
  // the fixture's order.
  for (const auto& e : qm_test::two_namespace_entries()) {
    const auto digest = quillmere_dat::sha256(e.payload);
    want += fmt::format("{}  {}/{:08X}.{:X}\n", quillmere_dat::to_hex(*digest), e.ns == "eor/cell" ? "eor_cell" : "eor_portal",
                        e.file_id, e.type_id);
  }
  EXPECT_EQ(r.out, want);
  // With one namespace chosen the folder prefix goes away: ID 5 of type 0xFE prints as
  // 00000005.FE.
  EXPECT_EQ(paths_of(run_tool({"hash", "two.qma", "--namespace", "eor/cell"}, dir.path()).out),
            "00000005.FE\n1234FFFF.FE\n3A5FFFFE.FF\n");
}

TEST(Hash, ADamagedOrUnsortedEntryStopsTheRunAsUnpackDoes) {
  TempDir dir;
  qm_test::write_broken_chain_dat(dir / "broken.dat");
  auto r = run_tool({"hash", "broken.dat"}, dir.path());
  // The first entry's line is printed before the damaged second stops the run with status 1 and
  // the error chain on stderr.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(paths_of(r.out), "01000001.1\n");
  EXPECT_EQ(r.err, "Error: Failed to read entry 01000002\n\nCaused by:\n    0: IO error: failed to fill whole buffer\n"
                   "    1: failed to fill whole buffer\n");

  qm_test::QmaArchiveBuilder q;
  // The builder keeps the order given, 1, 3, 2, so the index is unsorted.
  for (std::uint32_t id : {1, 3, 2}) q.add("eor/portal", id, 6, qm_test::noise(5, id));
  qm_test::write_file(dir / "a.qma", q.build());
  auto u = run_tool({"hash", "a.qma"}, dir.path());
  EXPECT_EQ(u.status, 1);
  // Lines for 1 and 3 come out; 2 following 3 ends the run.
  EXPECT_EQ(count_lines(u.out), 2u);
  EXPECT_EQ(u.err, "Error: Index of \"a.qma\" is not sorted: eor/portal:00000002 follows 00000003\n");
}

// ---- diff ----

TEST(Diff, ADatabaseEqualsItsOwnConversionsAndItself) {
  TempDir dir;
  const auto entries = qm_test::portal_fixture_entries();
  qm_test::write_dat_fixture(dir / "portal.dat", entries, 1024, 1);
  // Four conversions of the same entries follow: a plain archive, a compressed one, an unpacked
  // folder, and an archive packed from that folder.
  ASSERT_EQ(run_tool({"qma-pack", "portal.dat", "plain.qma"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"qma-pack", "portal.dat", "packed.qma", "-c"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"unpack", "portal.dat", "files"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"qma-pack", "files", "folder.qma", "-c"}, dir.path()).status, 0);
  // A relative symlink resolves against its own directory, so link.dat points at dir/portal.dat.
  fs::create_symlink("portal.dat", dir / "link.dat");
  // All 9 entries unchanged and nothing else, in either argument order and with --records; status
  // 0 marks no difference.
  const std::string same = "0 added, 0 removed, 0 changed, 9 unchanged\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"diff", "portal.dat", "plain.qma"}, {"diff", "packed.qma", "portal.dat"},
        {"diff", "plain.qma", "packed.qma"}, {"diff", "portal.dat", "folder.qma", "--records"},
        {"diff", "portal.dat", "portal.dat"}, {"diff", "portal.dat", "./link.dat"}}) {
    auto r = run_tool(args, dir.path());
    EXPECT_EQ(r.status, 0) << args[1] << " " << args[2] << r.err;
    EXPECT_EQ(r.out, same) << args[1] << " " << args[2];
    EXPECT_EQ(r.err, "");
  }
}

// old.qma and new.qma: every kind of entry-level change.
void write_every_kind_pair(const fs::path& dir) {
  // Old: stored compressed where that is shorter. New: stored plainly, one record damaged.
  qm_test::write_archive_fixture(dir / "old.qma",
                                 {{"eor/portal", 1, 1, 0, qm_test::prose(400, 1)},
                                  {"eor/portal", 2, 1, 0, qm_test::noise(40, 2)},
                                  {"eor/portal", 3, 6, 0, qm_test::prose(100, 4)},
                                  {"eor/portal", 4, 6, 0, qm_test::noise(10, 5)},
                                  {"eor/portal", 6, 0xA, 0, qm_test::noise(20, 6)},
                                  {"eor/portal", 8, 0xA, 0, qm_test::noise(20, 8)}},
                                 true);
  qm_test::QmaArchiveBuilder q;
  q.add("eor/portal", 1, 1, qm_test::prose(400, 1));          // unchanged, stored otherwise
  q.add("eor/portal", 2, 1, qm_test::noise(50, 3));           // changed
  q.add("eor/portal", 3, 7, qm_test::prose(100, 4));          // same bytes, another type
  q.add("eor/portal", 5, 0xE, qm_test::noise(30, 7));         // added
  q.add("eor/portal", 6, 0xA, qm_test::noise(20, 6), 0, 25);  // claims 25 bytes, holds 20
  q.add("eor/portal", 8, 0xA, qm_test::noise(20, 8));         // unchanged
  qm_test::write_file(dir / "new.qma", q.build());
}

TEST(Diff, EveryKindOfChangeInAscendingOrder) {
  TempDir dir;
  write_every_kind_pair(dir.path());

  // Entries print by ascending ID with a tag seven characters wide (added gets two spaces); a type
  // change alone counts as changed even at equal size, and type 7 has no known label.
  const std::string lines =
      "changed 00000002 - Model (OBJ) (0x00000001) - Size: 40 -> 50\n"
      "changed 00000003 - Texture (DDS/JPG) (0x00000006) -> Unknown (0x00000007) - Size: 100 -> 100\n"
      "removed 00000004 - Texture (DDS/JPG) (0x00000006) - Size: 10\n"
      "added   00000005 - Table (0x0000000E) - Size: 30\n";
  auto r = run_tool({"diff", "old.qma", "new.qma"}, dir.path());
  // Any difference or damage gives status 1.
  EXPECT_EQ(r.status, 1) << r.err;
  // Damage follows the other lines and names the side that failed, and the summary gains a damaged
  // count; entry 1 stays unchanged though stored otherwise.
  EXPECT_EQ(r.out, lines +
                       "damaged 00000006 - Audio (WAV) (0x0000000A) - new: Corruption detected: size 25 differs from "
                       "stored size 20\n"
                       "1 added, 1 removed, 2 changed, 2 unchanged, 1 damaged\n");
  EXPECT_EQ(r.err, "");

  // Reversed, additions become removals and the damage is on the old side.
  auto back = run_tool({"diff", "new.qma", "old.qma"}, dir.path());
  // The damaged entry is not counted as added or removed in either direction.
  EXPECT_EQ(back.status, 1);
  EXPECT_EQ(back.out,
            "changed 00000002 - Model (OBJ) (0x00000001) - Size: 50 -> 40\n"
            "changed 00000003 - Unknown (0x00000007) -> Texture (DDS/JPG) (0x00000006) - Size: 100 -> 100\n"
            "added   00000004 - Texture (DDS/JPG) (0x00000006) - Size: 10\n"
            "removed 00000005 - Table (0x0000000E) - Size: 30\n"
            "damaged 00000006 - Audio (WAV) (0x0000000A) - old: Corruption detected: size 25 differs from stored size 20\n"
            "1 added, 1 removed, 2 changed, 2 unchanged, 1 damaged\n");
}

TEST(Diff, DamageOnEitherSideIsReportedAndTheWalkGoesOn) {
  TempDir dir;
  qm_test::write_broken_chain_dat(dir / "broken.dat");
  qm_test::DatBuilder healthy(1024, 1);
  // healthy shares 01000001 with broken.dat, as the single unchanged count shows; 01000002 is 3000
  // bytes and 01000003 is extra.
  healthy.add(0x01000001, qm_test::noise(10, 1)).add(0x01000002, qm_test::noise(3000, 2)).add(0x01000003, {1, 2});
  healthy.write(dir / "healthy.dat");
  auto r = run_tool({"diff", "broken.dat", "healthy.dat"}, dir.path());
  EXPECT_EQ(r.status, 1);
  // Unlike hash, diff goes on after the damaged 01000002 and still reports 01000003 as added.
  EXPECT_EQ(r.out,
            "damaged 01000002 - Model (OBJ) (0x00000001) - old: IO error: failed to fill whole buffer\n"
            "added   01000003 - Model (OBJ) (0x00000001) - Size: 2\n"
            "1 added, 0 removed, 0 changed, 1 unchanged, 1 damaged\n");

  // A record out of order, or repeating its ID, makes its entry damaged: one item per entry, matched
  // with the other side's entry of that ID, wherever in the index the record stands.
  struct Case {
    std::vector<std::uint32_t> old_ids, new_ids;
    std::string out;
  };
  const std::string two = "damaged 00000002 - Texture (DDS/JPG) (0x00000006) - ";
  // In the first row 3 appears twice in new: 2 stands after the first 3, so it is out of order,
  // and the second 3 is a duplicate; only 1 stays unchanged.
  const std::vector<Case> cases = {
      {{1, 2, 3},
       {1, 3, 2, 3},
       two + "new: index record out of order after 00000003\n"
             "damaged 00000003 - Texture (DDS/JPG) (0x00000006) - new: duplicate index record\n"
             "0 added, 0 removed, 0 changed, 1 unchanged, 2 damaged\n"},
      {{5, 2, 9, 12},
       {2, 5, 9, 12},
       two + "old: index record out of order after 00000005\n0 added, 0 removed, 0 changed, 3 unchanged, 1 damaged\n"},
      {{2, 5, 9, 12},
       {5, 2, 9, 12},
       two + "new: index record out of order after 00000005\n0 added, 0 removed, 0 changed, 3 unchanged, 1 damaged\n"},
      {{5, 2, 9, 12},
       {5, 2, 9, 12},
       two + "old: index record out of order after 00000005; new: index record out of order after 00000005\n"
             "0 added, 0 removed, 0 changed, 3 unchanged, 1 damaged\n"},
      // Out of order and absent from the other side: still one item, before the entries above it.
      {{5, 2, 9},
       {5, 9},
       two + "old: index record out of order after 00000005\n0 added, 0 removed, 0 changed, 2 unchanged, 1 damaged\n"},
  };
  // Every ID gets the same payload, noise(5, id), on both sides, so entries differ only by where
  // their records stand in the index.
  for (const auto& c : cases) {
    qm_test::QmaArchiveBuilder a, b;
    for (std::uint32_t id : c.old_ids) a.add("eor/portal", id, 6, qm_test::noise(5, id));
    for (std::uint32_t id : c.new_ids) b.add("eor/portal", id, 6, qm_test::noise(5, id));
    qm_test::write_file(dir / "a.qma", a.build());
    qm_test::write_file(dir / "b.qma", b.build());
    // One and two jobs must give the same output.
    for (const char* jobs : {"1", "2"}) {
      auto o = run_tool({"diff", "a.qma", "b.qma", "-j", jobs}, dir.path());
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, c.out) << fmt::format("{} / {}", fmt::join(c.old_ids, ","), fmt::join(c.new_ids, ","));
    }
  }
}

TEST(Diff, SeveralNamespacesMatchByNamespaceAndId) {
  TempDir dir;
  auto entries = qm_test::two_namespace_entries();
  qm_test::write_archive_fixture(dir / "old.qma", entries, true);
  auto changed = entries;
  changed[0].payload = qm_test::prose(901, 21);                       // eor/cell:00000005
  changed.erase(changed.begin() + 3);                                  // eor/portal:00000005
  changed.push_back({"eor/portal", 0x70000002, 0x1, 0, {1, 2, 3}});  // added
  qm_test::write_archive_fixture(dir / "new.qma", changed, false);
  auto r = run_tool({"diff", "old.qma", "new.qma"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  // With several namespaces each line names the namespace before the ID; eor/cell comes before
  // eor/portal, and 4 of the 6 old entries stay unchanged.
  EXPECT_EQ(r.out,
            "changed eor/cell:00000005 - Landblock (Terrain) (0x000000FE) - Size: 900 -> 901\n"
            "removed eor/portal:00000005 - Model (OBJ) (0x00000001) - Size: 33\n"
            "added   eor/portal:70000002 - Model (OBJ) (0x00000001) - Size: 3\n"
            "1 added, 1 removed, 1 changed, 4 unchanged\n");

  // One namespace chosen: matched by ID alone.
  auto one = run_tool({"diff", "old.qma", "new.qma", "--namespace", "eor/portal"}, dir.path());
  EXPECT_EQ(one.status, 1);
  // Only eor/portal's three entries take part and lines drop the namespace: 5 removed, 70000002
  // added, the other two unchanged.
  EXPECT_EQ(one.out,
            "removed 00000005 - Model (OBJ) (0x00000001) - Size: 33\n"
            "added   70000002 - Model (OBJ) (0x00000001) - Size: 3\n"
            "1 added, 1 removed, 0 changed, 2 unchanged\n");

  // A portal database against an archive of two namespaces: the database's entries are eor/portal's.
  const auto portal = qm_test::portal_fixture_entries();
  qm_test::write_dat_fixture(dir / "portal.dat", portal, 1024, 1);
  std::vector<ArchiveEntry> both = {{"eor/cell", 0x1234FFFF, 0xFE, 0, {9}}};
  for (const auto& e : portal) both.push_back({"eor/portal", e.file_id, e.type_id, 0, e.payload});
  qm_test::write_archive_fixture(dir / "both.qma", both, true);
  // The database has no namespace of its own; its 9 entries match eor/portal's, and only the cell
  // entry is new.
  auto mixed = run_tool({"diff", "portal.dat", "both.qma"}, dir.path());
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(mixed.out,
            "added   eor/cell:1234FFFF - Landblock (Terrain) (0x000000FE) - Size: 1\n"
            "1 added, 0 removed, 0 changed, 9 unchanged\n");
}

// Payloads of every decoded kind in two versions: old.dat and new.dat (a portal database each),
// old-cell.dat and new-cell.qma (a cell database and an archive).
struct RecordPairs {
  // Each decoded kind's old and new payloads, kept so the test can print the sizes it expects.
  Bytes old_spells, new_spells, old_table, new_table, old_solo, new_solo, old_terrain, new_terrain, old_info, new_info;

  // Writes old.dat, new.dat, old-cell.dat and new-cell.qma into dir; each payload is built before
  // the file that holds it.
  explicit RecordPairs(const fs::path& dir) {
    auto bolt = qm_test::make_spell(3, "Bolt", "Burns.", 1, 7);
    qm_test::RawWeenie w;
    w.class_id = 1;
    w.weenie_type = 1;
    qm_test::RawWeenie lantern = w;
    lantern.class_id = 31337;
    // The expected diff shows name() storing the name as string 1, which the new version replaces
    // with Lamp.
    lantern.name("Lantern");
    old_spells = qm_test::SpellTableBuilder().add_spell(3, bolt).build();
    old_table = qm_test::weenie_table_payload({0x0E000003, {{1, w}}});
    old_solo = qm_test::weenie_payload(lantern);
    // Second versions: spell 3 renamed, weenie 1's type from 1 to 2, and the lantern's string 1
    // changed.
    bolt.name = "Bolt II";
    w.weenie_type = 2;
    lantern.strings = {{1, "Lamp"}};
    new_spells = qm_test::SpellTableBuilder().add_spell(3, bolt).build();
    new_table = qm_test::weenie_table_payload({0x0E000003, {{1, w}}});
    new_solo = qm_test::weenie_payload(lantern);
    // 0x0E000004 holds 5 bytes of different noise on each side: changed, with nothing decodable
    // inside.
    qm_test::write_dat_fixture(dir / "old.dat",
                               {{0x06000001, 6, qm_test::noise(10, 1), false},
                                {0x0E000003, 0xE, old_table, true},
                                {0x0E000004, 0xE, qm_test::noise(5, 2), false},
                                {0x0E00000E, 0xE, old_spells, true},
                                {0x0E100001, 0xE, old_solo, false}},
                               1024, 1);
    qm_test::write_dat_fixture(dir / "new.dat",
                               {{0x06000001, 6, qm_test::noise(11, 1), false},
                                {0x0E000003, 0xE, new_table, false},
                                {0x0E000004, 0xE, qm_test::noise(5, 3), false},
                                {0x0E00000E, 0xE, new_spells, true},
                                {0x0E100001, 0xE, new_solo, true}},
                               1024, 1);

    using namespace quillmere_records::landblock;
    CellLandblock terrain;
    terrain.id = 0x3A5FFFFF;
    LandblockInfo info;
    info.id = 0x3A5FFFFE;
    old_terrain = qm_test::cell_landblock_payload(terrain);
    old_info = qm_test::landblock_info_payload(info);
    // Two of the 81 heights change, at indices 3 and 70.
    terrain.height[3] = terrain.height[70] = 9;
    // One object is added, with a position and a four-number orientation.
    info.objects.push_back({0x01000103, {{1.5f, 2.0f, 0.0f}, {1.0f, 0.0f, 0.0f, 0.0f}}});
    new_terrain = qm_test::cell_landblock_payload(terrain);
    new_info = qm_test::landblock_info_payload(info);
    // The old cells sit in a database; the new ones in an archive, under the same IDs and types.
    qm_test::write_dat_fixture(dir / "old-cell.dat", {{0x3A5FFFFE, 0xFF, old_info, false}, {0x3A5FFFFF, 0xFE, old_terrain, true}},
                               256, 2);
    // The new cells in an archive: the same types through its index.
    qm_test::write_archive_fixture(dir / "new-cell.qma",
                                   {{"eor/cell", 0x3A5FFFFE, 0xFF, 0, new_info}, {"eor/cell", 0x3A5FFFFF, 0xFE, 0, new_terrain}},
                                   true);
  }
};

TEST(Diff, RecordsShowWhatChangedInsideEveryDecodedKind) {
  TempDir dir;
  const RecordPairs p(dir.path());
  // Two-stage format: this pass fills in the sizes and passes "{0}" to "{3}" as arguments, so
  // their braces survive as placeholders that fmt::runtime later fills with nothing or with record
  // lines.
  const std::string entries = fmt::format(
      "changed 06000001 - Texture (DDS/JPG) (0x00000006) - Size: 10 -> 11\n"
      "changed 0E000003 - Table (0x0000000E) - Size: {} -> {}\n{}"
      "changed 0E000004 - Table (0x0000000E) - Size: 5 -> 5\n{}"
      "changed 0E00000E - Table (0x0000000E) - Size: {} -> {}\n{}"
      "changed 0E100001 - Table (0x0000000E) - Size: {} -> {}\n{}"
      "0 added, 0 removed, 5 changed, 0 unchanged\n",
      p.old_table.size(), p.new_table.size(), "{0}", "{1}", p.old_spells.size(), p.new_spells.size(), "{2}",
      p.old_solo.size(), p.new_solo.size(), "{3}");
  auto r = run_tool({"diff", "old.dat", "new.dat"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  // Without --records each slot is empty, leaving only the entry lines.
  EXPECT_EQ(r.out, fmt::format(fmt::runtime(entries), "", "", "", ""));
  auto records = run_tool({"diff", "old.dat", "new.dat", "--records"}, dir.path());
  EXPECT_EQ(records.status, 1) << records.err;
  // With --records: the table shows the weenie change, 0E000004 decodes as a WeenieTable on
  // neither side, the spell table shows the rename and the lone weenie its string; 06000001 gets
  // no record lines.
  EXPECT_EQ(records.out, fmt::format(fmt::runtime(entries), "    weenie 1 weenie_type: 1 -> 2\n",
                                     "    old side does not decode as WeenieTable: Binary read error: failed to fill whole buffer\n"
                                     "    new side does not decode as WeenieTable: Binary read error: failed to fill whole buffer\n",
                                     "    spell 3 name: \"Bolt\" -> \"Bolt II\"\n",
                                     "    strings 1: \"Lantern\" -> \"Lamp\"\n"));

  auto cells = run_tool({"diff", "old-cell.dat", "new-cell.qma", "--records"}, dir.path());
  EXPECT_EQ(cells.status, 1) << cells.err;
  // Doubled braces print literal ones; 2 of the 81 heights changed, no terrain did, and the
  // terrain payload is 251 bytes on both sides.
  EXPECT_EQ(cells.out, fmt::format("changed 3A5FFFFE - LandblockInfo (Static) (0x000000FF) - Size: {} -> {}\n"
                                   "    object added: 01000103 at Vector3 {{ x: 1.5, y: 2.0, z: 0.0 }}\n"
                                   "changed 3A5FFFFF - Landblock (Terrain) (0x000000FE) - Size: 251 -> 251\n"
                                   "    heights changed: 2 of 81\n"
                                   "    terrain changed: 0 of 81\n"
                                   "0 added, 0 removed, 2 changed, 0 unchanged\n",
                                   p.old_info.size(), p.new_info.size()));
}

TEST(Diff, TroubleEndsWithStatusTwo) {
  TempDir dir;
  qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), false);
  // 24 bytes of 'x' fail the magic check.
  qm_test::write_file(dir / "bad.qma", Bytes(24, 'x'));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each trouble exits 2 with nothing on stdout and exactly the error line given.
  const std::vector<Case> cases = {
      {{"diff", "missing", "two.qma"}, "Error: Could not open provider for \"missing\". Expected .qma or .dat\n"},
      {{"diff", "two.qma", "bad.qma"}, "Error: Invalid magic for format: QMA\n"},
      {{"diff", "two.qma", "two.qma", "--namespace", "eor/none"}, "Error: Namespace eor/none not found in \"two.qma\"\n"},
  };
  for (const auto& c : cases) {
    auto r = run_tool(c.args, dir.path());
    EXPECT_EQ(r.status, 2) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Wrong argument counts and unknown options are usage errors, also status 2.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"diff"}, {"diff", "two.qma"},
                                               {"diff", "a", "b", "c"}, {"diff", "a", "b", "--bogus"}}) {
    auto r = run_tool(args, dir.path());
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
  auto help = run_tool({"help", "diff"});
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"OLD", "NEW", "--records", "0 when the files hold the same entries", "2 on trouble"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
}

// ---- JSON ----

TEST(CompareJson, DocumentsMatchTheirSchemasAndAgreeWithTheText) {
  TempDir dir;
  write_every_kind_pair(dir.path());
  const RecordPairs records(dir.path());
  auto entries = qm_test::two_namespace_entries();
  qm_test::write_archive_fixture(dir / "two.qma", entries, true);
  // two-new.qma: the second entry gets the one-byte payload {7} and the fifth entry is dropped.
  entries[1].payload = {7};
  entries.erase(entries.begin() + 4);
  qm_test::write_archive_fixture(dir / "two-new.qma", entries, false);
  qm_test::write_broken_chain_dat(dir / "broken.dat");
  qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
  // An archive with no entries, compared below against the portal database.
  qm_test::write_archive_fixture(dir / "empty.qma", {}, true);

  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Only the database compared with itself is expected to give status 0.
  const std::vector<Case> diffs = {
      {{"diff", "old.qma", "new.qma"}, 1},          {{"diff", "old.dat", "new.dat", "--records"}, 1},
      {{"diff", "old-cell.dat", "new-cell.qma", "--records"}, 1}, {{"diff", "two.qma", "two-new.qma"}, 1},
      {{"diff", "broken.dat", "portal.dat"}, 1},   {{"diff", "portal.dat", "portal.dat"}, 0},
      {{"diff", "empty.qma", "portal.dat", "--records"}, 1},
  };
  // The text's summary, rebuilt from the document.
  const std::string summary =
      "\"\\(.added|length) added, \\(.removed|length) removed, \\(.changed|length) changed, \\(.unchanged) unchanged\" + "
      "(if (.damaged|length) > 0 then \", \\(.damaged|length) damaged\" else \"\" end)";
  for (const auto& c : diffs) {
    auto args = c.args;
    args.push_back("--json");
    const auto label = fmt::format("{}", fmt::join(args, " "));
    auto json = run_tool(args, dir.path());
    // The JSON run must end with the status the text run would.
    EXPECT_EQ(json.status, c.status) << label << json.err;
    // The document must pass validate_json's check against the diff schema.
    auto v = qm_test::validate_json("diff", json.out);
    EXPECT_EQ(v.status, 0) << label << "\n" << v.out << v.err << json.out;
    auto text = run_tool(c.args, dir.path());
    // jq rebuilds the summary: added, removed, changed and damaged are arrays counted by length,
    // unchanged a number, and the damaged clause appears only when that array is non-empty, as in
    // the text.
    auto rebuilt = qm_test::run_program({"jq", "-r", summary}, json.out);
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
    // ends_with, since the text lists entries before its summary.
    EXPECT_TRUE(text.out.ends_with(rebuilt.out)) << label << "\n" << text.out << rebuilt.out;
  }

  auto kinds = run_tool({"diff", "old.qma", "new.qma", "--json"}, dir.path());
  auto changed = qm_test::run_program(
      {"jq", "-r", ".changed[] | [.id_hex, .old_type, .type, .old_size, .new_size, .records] | @tsv"}, kinds.out);
  EXPECT_EQ(changed.out, "00000002\t1\t1\t40\t50\t\n00000003\t6\t7\t100\t100\t\n");
  auto damaged = qm_test::run_program({"jq", "-c", ".damaged"}, kinds.out);
  // old_error is null because only the new side is damaged.
  EXPECT_EQ(damaged.out,
            "[{\"namespace\":\"eor/portal\",\"id\":6,\"id_hex\":\"00000006\",\"type\":10,\"type_label\":\"Audio (WAV)\","
            "\"old_error\":null,\"new_error\":\"Corruption detected: size 25 differs from stored size 20\"}]\n");
  auto spells = run_tool({"diff", "old.dat", "new.dat", "--records", "--json"}, dir.path());
  // Picks the spell table's records: every list is present, even when empty, and only spell 3's
  // name changed.
  auto spell = qm_test::run_program({"jq", "-c", ".changed[] | select(.id_hex == \"0E00000E\") | .records"}, spells.out);
  EXPECT_EQ(spell.out,
            "{\"kind\":\"spell_table\",\"spells_added\":[],\"spells_removed\":[],\"spells_changed\":[{\"id\":3,\"fields\":"
            "[{\"field\":\"name\",\"old\":\"Bolt\",\"new\":\"Bolt II\"}]}],\"sets_added\":[],\"sets_removed\":[],"
            "\"sets_changed\":[]}\n");

  for (const std::vector<std::string>& args : {std::vector<std::string>{"hash", "portal.dat"}, {"hash", "two.qma"},
                                               {"hash", "empty.qma"}, {"hash", "two.qma", "--type", "FE"}}) {
    auto with_json = args;
    with_json.push_back("--json");
    auto json = run_tool(with_json, dir.path());
    EXPECT_EQ(json.status, 0) << json.err;
    auto v = qm_test::validate_json("hash", json.out);
    EXPECT_EQ(v.status, 0) << args[1] << "\n" << v.out << v.err << json.out;
    // Each entry's sha256 and path, rejoined with two spaces, must rebuild hash's text output line
    // for line.
    auto lines = qm_test::run_program({"jq", "-r", ".entries[] | \"\\(.sha256)  \\(.path)\""}, json.out);
    EXPECT_EQ(lines.out, run_tool(args, dir.path()).out) << args[1];
  }

  // A run that fails prints no document.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"diff", "missing.dat", "portal.dat", "--json"},
                                               {"hash", "broken.dat", "--json"}}) {
    auto r = run_tool(args, dir.path());
    EXPECT_NE(r.status, 0);
    // A failed run prints no document on stdout at all, only the error on stderr.
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  }
}

TEST(Selection, HashAndDiffCoverOnlyTheChosenEntries) {
  TempDir dir;
  write_every_kind_pair(dir.path());
  // --type 06,1 selects types 6 and 1, the leading zero allowed, and --ids 0x2-0x4 includes both
  // ends.
  auto r = run_tool({"diff", "old.qma", "new.qma", "--ids", "0x2-0x4", "--type", "06,1"}, dir.path());
  EXPECT_EQ(r.status, 1);
  // 3 is type 6 in the old archive and 7 in the new one: selected on the old side only.
  EXPECT_EQ(r.out,
            "changed 00000002 - Model (OBJ) (0x00000001) - Size: 40 -> 50\n"
            "removed 00000003 - Texture (DDS/JPG) (0x00000006) - Size: 100\n"
            "removed 00000004 - Texture (DDS/JPG) (0x00000006) - Size: 10\n"
            "0 added, 2 removed, 1 changed, 0 unchanged\n");
  // No entry falls in 0x70-0x80: nothing to compare, so status 0 with every count zero.
  auto none = run_tool({"diff", "old.qma", "new.qma", "--ids", "0x70-0x80"}, dir.path());
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "0 added, 0 removed, 0 changed, 0 unchanged\n");
  auto hashed = run_tool({"hash", "new.qma", "--ids", "1,8"}, dir.path());
  EXPECT_EQ(hashed.status, 0);
  // Type 0xA prints as A.
  EXPECT_EQ(paths_of(hashed.out), "00000001.1\n00000008.A\n");
  // A descending range is a usage error, status 2, with the item named.
  auto bad = run_tool({"hash", "new.qma", "--ids", "0x10-0x01"}, dir.path());
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("0x10-0x01"), std::string::npos) << bad.err;
}

// ---- verify --manifest ----

TEST(VerifyManifest, AManifestHashWroteChecksOutAndEveryDifferenceGetsALine) {
  TempDir dir;
  qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
  qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), true);
  for (const std::vector<std::string>& target :
       {std::vector<std::string>{"portal.dat"}, {"two.qma"}, {"two.qma", "--namespace", "eor/cell"}}) {
    auto hash_args = target;
    hash_args.insert(hash_args.begin(), "hash");
    // The manifest comes straight from hash with the same target, so every line must match; n is
    // its line count.
    auto manifest = run_tool(hash_args, dir.path()).out;
    qm_test::write_file(dir / "m.sha256", Bytes(manifest.begin(), manifest.end()));
    auto verify_args = target;
    verify_args.insert(verify_args.begin(), "verify");
    verify_args.insert(verify_args.end(), {"--manifest", "m.sha256"});
    auto r = run_tool(verify_args, dir.path());
    const auto n = count_lines(manifest);
    EXPECT_EQ(r.status, 0) << target[0] << r.err;
    EXPECT_EQ(r.out, fmt::format("Verified {} entries: 0 damaged; manifest: {} match, 0 differences\n", n, n));
  }

  // One digest changed, one line dropped, one line naming what the container lacks.
  std::string manifest = run_tool({"hash", "portal.dat"}, dir.path()).out;
  // Turning the first digest character into '1' if it was '0' and into '0' otherwise always
  // changes it.
  manifest[0] = manifest[0] == '0' ? '1' : '0';
  const auto second = manifest.find('\n') + 1;
  // Removes the second line, the one for 01000002.1, together with its newline.
  manifest.erase(second, manifest.find('\n', second) + 1 - second);
  // A well-formed line for an entry the container lacks; with eight of the nine lines left it
  // becomes the manifest's ninth.
  manifest += std::string(64, 'f') + "  99999999.6\n";
  qm_test::write_file(dir / "m.sha256", Bytes(manifest.begin(), manifest.end()));
  auto r = run_tool({"verify", "portal.dat", "--manifest", "m.sha256"}, dir.path());
  EXPECT_EQ(r.status, 1);
  // Of 9 entries, 01000001 differs and 01000002 is unlisted, so 7 match; the extra line makes 3
  // differences.
  EXPECT_EQ(r.out,
            "01000001.1: SHA-256 differs from line 1 of the manifest\n"
            "01000002.1: not in the manifest\n"
            "99999999.6: listed on line 9 of the manifest, not in the container\n"
            "Verified 9 entries: 0 damaged; manifest: 7 match, 3 differences\n");
  // Differences alone give status 1 and one summary error line.
  EXPECT_EQ(r.err, "Error: 3 differences from the manifest \"m.sha256\"\n");
  auto json = run_tool({"verify", "portal.dat", "--manifest", "m.sha256", "--json"}, dir.path());
  EXPECT_EQ(json.status, 1);
  auto v = qm_test::validate_json("verify", json.out);
  EXPECT_EQ(v.status, 0) << v.out << json.out;
  auto problems = qm_test::run_program({"jq", "-r", ".manifest.differences[] | \"\\(.problem) \\(.path) \\(.line)\""}, json.out);
  // not_listed has no manifest line to point at, so its line is null.
  EXPECT_EQ(problems.out, "differs 01000001.1 1\nnot_listed 01000002.1 null\nmissing 99999999.6 9\n");

  // Read from a pipe, as `--manifest <(dat-tool hash ...)` gives it.
  const std::string good = run_tool({"hash", "portal.dat"}, dir.path()).out;
  // Runs the tool directly with the good manifest fed on its standard input and read back through
  // /dev/stdin.
  auto piped = qm_test::run_program({fs::absolute(qm_test::tool_path()).string(), "verify", "portal.dat", "--manifest", "/dev/stdin"},
                                    good, dir.path());
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "Verified 9 entries: 0 damaged; manifest: 9 match, 0 differences\n");
}

TEST(VerifyManifest, DamagedEntriesAreNotAlsoMissingAndABadManifestStopsTheRun) {
  TempDir dir;
  qm_test::write_broken_chain_dat(dir / "broken.dat");
  const std::string a(64, 'a');
  // Both lines carry a wrong digest.
  const std::string manifest = a + "  01000001.1\n" + a + "  01000002.1\n";
  qm_test::write_file(dir / "m.sha256", Bytes(manifest.begin(), manifest.end()));
  auto r = run_tool({"verify", "broken.dat", "--manifest", "m.sha256"}, dir.path());
  EXPECT_EQ(r.status, 1);
  // 01000001 differs; 01000002 is damaged and shown with its read error rather than as a
  // difference, so only 1 difference is counted.
  EXPECT_EQ(r.out,
            "01000001.1: SHA-256 differs from line 1 of the manifest\n"
            "01000002: IO error: failed to fill whole buffer\n"
            "Verified 2 entries: 1 damaged; manifest: 0 match, 1 differences\n");
  EXPECT_EQ(r.err, "Error: 1 of 2 entries are damaged; 1 differences from the manifest \"m.sha256\"\n");

  // The second line has one space between digest and path instead of two.
  const std::string bad = a + "  01000001.1\n" + a + " 01000002.1\n";
  qm_test::write_file(dir / "bad.sha256", Bytes(bad.begin(), bad.end()));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"verify", "broken.dat", "--manifest", "bad.sha256"},
        {"verify", "broken.dat", "--manifest", "bad.sha256", "--json"}}) {
    auto b = run_tool(args, dir.path());
    EXPECT_EQ(b.status, 1);
    // A malformed manifest stops the run before anything is printed, with --json or without.
    EXPECT_EQ(b.out, "");
    EXPECT_EQ(b.err, "Error: Line 2 of \"bad.sha256\" is not a SHA-256 digest, two spaces and a path\n");
  }
  auto missing = run_tool({"verify", "broken.dat", "--manifest", "none.sha256"}, dir.path());
  EXPECT_EQ(missing.status, 1);
  // The cause text comes from IoError for ENOENT, so the expectation follows the platform's
  // wording.
  EXPECT_EQ(missing.err, "Error: Failed to read manifest \"none.sha256\"\n\nCaused by:\n    " +
                             quillmere_dat::IoError::from_errno(ENOENT).message + "\n");
  // A folder opens for reading; the read itself fails.
  fs::create_directory(dir / "folder.sha256");
  auto folder = run_tool({"verify", "broken.dat", "--manifest", "folder.sha256"}, dir.path());
  EXPECT_EQ(folder.status, 1);
  // Opening the folder succeeds and the read fails with EISDIR's message.
  EXPECT_EQ(folder.err, "Error: Failed to read manifest \"folder.sha256\"\n\nCaused by:\n    " +
                            quillmere_dat::IoError::from_errno(EISDIR).message + "\n");
}

TEST(CompareJobs, OutputIsTheSameForAnyNumberOfThreads) {
  TempDir dir;
  write_every_kind_pair(dir.path());
  const RecordPairs records(dir.path());
  qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), true);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"diff", "old.qma", "new.qma"}, {"diff", "old.dat", "new.dat", "--records", "--json"},
        {"hash", "two.qma"}, {"hash", "old.dat", "--json"}, {"verify", "new.qma"}}) {
    std::vector<qm_test::ToolRun> runs;
    // Three thread counts; every run must match the first, -j 1, in stdout, stderr and status.
    for (const char* jobs : {"1", "3", "8"}) {
      auto with_jobs = args;
      with_jobs.insert(with_jobs.end(), {"-j", jobs});
      runs.push_back(run_tool(with_jobs, dir.path()));
    }
    for (const auto& r : runs) {
      EXPECT_EQ(r.out, runs[0].out) << args[0] << " " << args[1];
      EXPECT_EQ(r.err, runs[0].err);
      EXPECT_EQ(r.status, runs[0].status);
    }
    // Non-empty output keeps the comparison from passing between empty runs.
    EXPECT_FALSE(runs[0].out.empty());
  }
}

}  // namespace
