// hash and diff, run as a user runs them, on containers the fixture builders write; manifests
// checked by sha256sum itself.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "archive_entries.hpp"
#include "container_fixtures.hpp"
#include "dat_builder.hpp"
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

std::size_t count_lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// hash's manifest of `container` checks out under sha256sum -c against unpack's folder.
void expect_sha256sum_passes(const fs::path& dir, std::vector<std::string> hash_args, std::vector<std::string> unpack_args,
                             const std::string& check_in, std::size_t entries) {
  auto hashed = run_tool(hash_args, dir);
  ASSERT_EQ(hashed.status, 0) << hashed.err;
  EXPECT_EQ(hashed.err, "");
  EXPECT_EQ(count_lines(hashed.out), entries);
  qm_test::write_file(dir / "manifest.sha256", Bytes(hashed.out.begin(), hashed.out.end()));
  auto unpacked = run_tool(unpack_args, dir);
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  auto check = qm_test::run_program({"sha256sum", "-c", "--strict", fs::absolute(dir / "manifest.sha256").string()}, "",
                                    dir / check_in);
  EXPECT_EQ(check.status, 0) << hash_args[1] << "\n" << check.out << check.err;
  EXPECT_EQ(count_lines(check.out), entries) << check.out;
  EXPECT_EQ(check.out.find("FAILED"), std::string::npos) << check.out;
}

TEST(Hash, Sha256sumChecksEveryManifestAgainstUnpacksFolder) {
  if (!qm_test::have_program("sha256sum")) GTEST_SKIP() << "sha256sum is not installed";
  TempDir dir;
  qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
  qm_test::write_dat_fixture(dir / "cell.dat", qm_test::cell_fixture_entries(), 256, 2);
  qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), true);
  auto cells = qm_test::two_namespace_entries();
  std::erase_if(cells, [](const ArchiveEntry& e) { return e.ns != "eor/cell"; });
  qm_test::write_archive_fixture(dir / "one.qma", cells, false);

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
  for (const auto& e : qm_test::two_namespace_entries()) {
    const auto digest = quillmere_dat::sha256(e.payload);
    want += fmt::format("{}  {}/{:08X}.{:X}\n", quillmere_dat::to_hex(*digest), e.ns == "eor/cell" ? "eor_cell" : "eor_portal",
                        e.file_id, e.type_id);
  }
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(run_tool({"hash", "two.qma", "--namespace", "eor/cell"}, dir.path()).out.substr(64, 14), "  00000005.FE\n");
}

TEST(Hash, ADamagedOrUnsortedEntryStopsTheRunAsUnpackDoes) {
  TempDir dir;
  qm_test::write_broken_chain_dat(dir / "broken.dat");
  auto r = run_tool({"hash", "broken.dat"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(64), "  01000001.1\n");
  EXPECT_EQ(r.err, "Error: Failed to read entry 01000002\n\nCaused by:\n    0: IO error: failed to fill whole buffer\n"
                   "    1: failed to fill whole buffer\n");

  qm_test::QmaArchiveBuilder q;
  for (std::uint32_t id : {1, 3, 2}) q.add("eor/portal", id, 6, qm_test::noise(5, id));
  qm_test::write_file(dir / "a.qma", q.build());
  auto u = run_tool({"hash", "a.qma"}, dir.path());
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(count_lines(u.out), 2u);
  EXPECT_EQ(u.err, "Error: Index of \"a.qma\" is not sorted: eor/portal:00000002 follows 00000003\n");
}

// ---- diff ----

TEST(Diff, ADatabaseEqualsItsOwnConversionsAndItself) {
  TempDir dir;
  const auto entries = qm_test::portal_fixture_entries();
  qm_test::write_dat_fixture(dir / "portal.dat", entries, 1024, 1);
  ASSERT_EQ(run_tool({"qma-pack", "portal.dat", "plain.qma"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"qma-pack", "portal.dat", "packed.qma", "-c"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"unpack", "portal.dat", "files"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"qma-pack", "files", "folder.qma", "-c"}, dir.path()).status, 0);
  fs::create_symlink("portal.dat", dir / "link.dat");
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

TEST(Diff, EveryKindOfChangeInAscendingOrder) {
  TempDir dir;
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

  const std::string lines =
      "changed 00000002 - Model (OBJ) (0x00000001) - Size: 40 -> 50\n"
      "changed 00000003 - Texture (DDS/JPG) (0x00000006) -> Unknown (0x00000007) - Size: 100 -> 100\n"
      "removed 00000004 - Texture (DDS/JPG) (0x00000006) - Size: 10\n"
      "added   00000005 - Table (0x0000000E) - Size: 30\n";
  auto r = run_tool({"diff", "old.qma", "new.qma"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, lines +
                       "damaged 00000006 - Audio (WAV) (0x0000000A) - new: Corruption detected: size 25 differs from "
                       "stored size 20\n"
                       "1 added, 1 removed, 2 changed, 2 unchanged, 1 damaged\n");
  EXPECT_EQ(r.err, "");

  // Reversed, additions become removals and the damage is on the old side.
  auto back = run_tool({"diff", "new.qma", "old.qma"}, dir.path());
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
  healthy.add(0x01000001, qm_test::noise(10, 1)).add(0x01000002, qm_test::noise(3000, 2)).add(0x01000003, {1, 2});
  healthy.write(dir / "healthy.dat");
  auto r = run_tool({"diff", "broken.dat", "healthy.dat"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "damaged 01000002 - Model (OBJ) (0x00000001) - old: IO error: failed to fill whole buffer\n"
            "added   01000003 - Model (OBJ) (0x00000001) - Size: 2\n"
            "1 added, 0 removed, 0 changed, 1 unchanged, 1 damaged\n");

  // An index record out of order cannot be matched: it stands alone as damaged, and the entry it
  // would have been is missing from the new side.
  qm_test::QmaArchiveBuilder a, b;
  for (std::uint32_t id : {1, 2, 3}) a.add("eor/portal", id, 6, qm_test::noise(5, id));
  for (std::uint32_t id : {1, 3, 2, 3}) b.add("eor/portal", id, 6, qm_test::noise(5, id));
  qm_test::write_file(dir / "a.qma", a.build());
  qm_test::write_file(dir / "b.qma", b.build());
  auto o = run_tool({"diff", "a.qma", "b.qma"}, dir.path());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out,
            "removed 00000002 - Texture (DDS/JPG) (0x00000006) - Size: 5\n"
            "damaged 00000002 - Texture (DDS/JPG) (0x00000006) - new: index record out of order after 00000003\n"
            "damaged 00000003 - Texture (DDS/JPG) (0x00000006) - new: duplicate index record\n"
            "0 added, 1 removed, 0 changed, 2 unchanged, 2 damaged\n");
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
  EXPECT_EQ(r.out,
            "changed eor/cell:00000005 - Landblock (Terrain) (0x000000FE) - Size: 900 -> 901\n"
            "removed eor/portal:00000005 - Model (OBJ) (0x00000001) - Size: 33\n"
            "added   eor/portal:70000002 - Model (OBJ) (0x00000001) - Size: 3\n"
            "1 added, 1 removed, 1 changed, 4 unchanged\n");

  // One namespace chosen: matched by ID alone.
  auto one = run_tool({"diff", "old.qma", "new.qma", "--namespace", "eor/portal"}, dir.path());
  EXPECT_EQ(one.status, 1);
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
  auto mixed = run_tool({"diff", "portal.dat", "both.qma"}, dir.path());
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(mixed.out,
            "added   eor/cell:1234FFFF - Landblock (Terrain) (0x000000FE) - Size: 1\n"
            "1 added, 0 removed, 0 changed, 9 unchanged\n");
}

TEST(Diff, RecordsShowWhatChangedInsideEveryDecodedKind) {
  TempDir dir;
  auto bolt = qm_test::make_spell(3, "Bolt", "Burns.", 1, 7);
  qm_test::RawWeenie w;
  w.class_id = 1;
  w.weenie_type = 1;
  qm_test::RawWeenie lantern = w;
  lantern.class_id = 31337;
  lantern.name("Lantern");
  const Bytes old_spells = qm_test::SpellTableBuilder().add_spell(3, bolt).build();
  const Bytes old_table = qm_test::weenie_table_payload({0x0E000003, {{1, w}}});
  const Bytes old_solo = qm_test::weenie_payload(lantern);
  bolt.name = "Bolt II";
  w.weenie_type = 2;
  lantern.strings = {{1, "Lamp"}};
  const Bytes new_spells = qm_test::SpellTableBuilder().add_spell(3, bolt).build();
  const Bytes new_table = qm_test::weenie_table_payload({0x0E000003, {{1, w}}});
  const Bytes new_solo = qm_test::weenie_payload(lantern);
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
  const std::string entries = fmt::format(
      "changed 06000001 - Texture (DDS/JPG) (0x00000006) - Size: 10 -> 11\n"
      "changed 0E000003 - Table (0x0000000E) - Size: {} -> {}\n{}"
      "changed 0E000004 - Table (0x0000000E) - Size: 5 -> 5\n{}"
      "changed 0E00000E - Table (0x0000000E) - Size: {} -> {}\n{}"
      "changed 0E100001 - Table (0x0000000E) - Size: {} -> {}\n{}"
      "0 added, 0 removed, 5 changed, 0 unchanged\n",
      old_table.size(), new_table.size(), "{0}", "{1}", old_spells.size(), new_spells.size(), "{2}", old_solo.size(),
      new_solo.size(), "{3}");
  auto r = run_tool({"diff", "old.dat", "new.dat"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, fmt::format(fmt::runtime(entries), "", "", "", ""));
  auto records = run_tool({"diff", "old.dat", "new.dat", "--records"}, dir.path());
  EXPECT_EQ(records.status, 1) << records.err;
  EXPECT_EQ(records.out, fmt::format(fmt::runtime(entries), "    weenie 1 weenie_type: 1 -> 2\n",
                                     "    old side does not decode as WeenieTable: Binary read error: failed to fill whole buffer\n"
                                     "    new side does not decode as WeenieTable: Binary read error: failed to fill whole buffer\n",
                                     "    spell 3 name: \"Bolt\" -> \"Bolt II\"\n",
                                     "    strings 1: \"Lantern\" -> \"Lamp\"\n"));

  using namespace quillmere_dat::landblock;
  CellLandblock terrain;
  terrain.id = 0x3A5FFFFF;
  LandblockInfo info;
  info.id = 0x3A5FFFFE;
  const Bytes old_terrain = qm_test::cell_landblock_payload(terrain), old_info = qm_test::landblock_info_payload(info);
  terrain.height[3] = terrain.height[70] = 9;
  info.objects.push_back({0x01000103, {{1.5f, 2.0f, 0.0f}, {1.0f, 0.0f, 0.0f, 0.0f}}});
  const Bytes new_terrain = qm_test::cell_landblock_payload(terrain), new_info = qm_test::landblock_info_payload(info);
  qm_test::write_dat_fixture(dir / "old-cell.dat", {{0x3A5FFFFE, 0xFF, old_info, false}, {0x3A5FFFFF, 0xFE, old_terrain, true}},
                             256, 2);
  // The new cells in an archive: the same types through its index.
  qm_test::write_archive_fixture(dir / "new-cell.qma",
                                 {{"eor/cell", 0x3A5FFFFE, 0xFF, 0, new_info}, {"eor/cell", 0x3A5FFFFF, 0xFE, 0, new_terrain}},
                                 true);
  auto cells = run_tool({"diff", "old-cell.dat", "new-cell.qma", "--records"}, dir.path());
  EXPECT_EQ(cells.status, 1) << cells.err;
  EXPECT_EQ(cells.out, fmt::format("changed 3A5FFFFE - LandblockInfo (Static) (0x000000FF) - Size: {} -> {}\n"
                                   "    object added: 01000103 at Vector3 {{ x: 1.5, y: 2.0, z: 0.0 }}\n"
                                   "changed 3A5FFFFF - Landblock (Terrain) (0x000000FE) - Size: 251 -> 251\n"
                                   "    heights changed: 2 of 81\n"
                                   "    terrain changed: 0 of 81\n"
                                   "0 added, 0 removed, 2 changed, 0 unchanged\n",
                                   old_info.size(), new_info.size()));
}

TEST(Diff, TroubleEndsWithStatusTwo) {
  TempDir dir;
  qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), false);
  qm_test::write_file(dir / "bad.qma", Bytes(24, 'x'));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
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

}  // namespace
