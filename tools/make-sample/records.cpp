/*
 * Builds the structured records of the samples and the cell database, and unpacks written
 * databases into per-entry folders. The spell table and weenie tables are derived from their ids
 * by fixed arithmetic, and the patched flag applies a small known set of edits on top. The cell
 * database holds three landblocks that differ in which records they carry. write_extras fixes the
 * order: each database must be on disk before write_pack_folder can reopen it, and portal.dat is
 * expected to exist already.
 */
#include <cmath>
#include <string>

#include <cstdio>
#include <stdexcept>

#include "quillmere_dat/file_type.hpp"
#include "records_builder.hpp"
#include "run_tool.hpp"
#include "spell_builder.hpp"
#include "sample_parts.hpp"

namespace qm_sample {

namespace {

using quillmere_records::landblock::BuildInfo;
using quillmere_records::landblock::CellLandblock;
using quillmere_records::landblock::Frame;
using quillmere_records::landblock::LandblockInfo;
using quillmere_records::landblock::PortalInternal;
using quillmere_records::landblock::RestrictionTable;
using quillmere_records::landblock::Stab;

const char* const kNouns[] = {"Sword", "Shield", "Lantern", "Beetle", "Marmot", "Scroll", "Amulet", "Banner"};
const char* const kAdjectives[] = {"Ancient", "Gilded", "Rusted", "Frozen", "Glowing", "Crude"};

// Every field comes from wcid alone, so the same wcid always gives the same template. For example,
// 4242 is named "Ancient Lantern" (4242 % 6 = 0, 4242 % 8 = 2) and gets icon 0x06001000 + 42.
qm_test::RawWeenie make_weenie(std::uint32_t wcid) {
  qm_test::RawWeenie w;
  w.class_id = wcid;
  w.weenie_type = 1 + wcid % 40;
  w.unused = wcid * 7;
  w.name(std::string(kAdjectives[wcid % 6]) + " " + kNouns[wcid % 8]);
  if (wcid % 5 != 0) w.icon(0x06001000 + wcid % 300);
  w.ints = {{1, static_cast<std::int32_t>(wcid % 64)}, {5, 100 + static_cast<std::int32_t>(wcid % 900)},
            {19, static_cast<std::int32_t>(wcid % 11)}};
  if (wcid % 3 == 0) w.int64s = {{1, 1000000LL * wcid}};
  w.bools = {{1, static_cast<std::uint8_t>(wcid % 2)}, {11, 1}};
  w.floats = {{5, 1.0 + wcid / 1000.0}, {39, 0.25 * (wcid % 4)}};
  if (wcid % 4 == 0) w.strings.emplace_back(16, "A description of item " + std::to_string(wcid) + ".");
  w.data_ids.emplace_back(1, 0x02000000 + wcid % 50);
  if (wcid % 7 == 0) w.instance_ids = {{2, 0x50000000u + wcid}};
  return w;
}

// A patched table: one template gone, one new, one with a changed value and a new property.
std::vector<std::uint8_t> weenie_table(std::uint32_t id, std::uint32_t first, std::uint32_t count,
                                       std::uint32_t shared_wcid, bool patched = false) {
  qm_test::RawWeenieTable t;
  t.id = id;
  // When patched, the loop runs one past the range to add a new template. With first = 1 and count
  // = 180, wcid 181 is added.
  for (std::uint32_t wcid = first; wcid < first + count + (patched ? 1 : 0); ++wcid) {
    auto w = make_weenie(wcid);
    // The template at first + 1 is skipped after being built, so it is the removed one.
    if (patched && wcid == first + 1) continue;
    if (patched && wcid == first + 2) {
      // ints[1] is the property-5 pair, so for wcid 3 the value goes from 103 to 153.
      w.ints[1].second += 50;
      w.strings.emplace_back(16, "Rebalanced in the patch.");
    }
    t.entries.emplace_back(wcid, w);
  }
  // The shared wcid is appended after the range, so it appears in both tables even though it lies
  // in neither range.
  t.entries.emplace_back(shared_wcid, make_weenie(shared_wcid));
  return qm_test::weenie_table_payload(t);
}

Frame frame_at(float x, float y, float z, float turn) {
  Frame f;
  f.origin = {x, y, z};
  // A quaternion turning by turn radians about the z axis, with the cosine first and the sine in
  // the last slot.
  f.orientation = {std::cos(turn / 2), 0.0f, 0.0f, std::sin(turn / 2)};
  return f;
}

CellLandblock terrain(std::uint32_t id, bool has_objects, int seed) {
  CellLandblock lb;
  lb.id = id;
  lb.has_objects = has_objects ? 1 : 0;
  // The index is read as a 9-wide grid, with x = i / 9 and y = i % 9. The curve's values stay
  // within 10 + 9 * seed .. 110 + 9 * seed, which for seeds 1..3 is 19..137.
  for (std::size_t i = 0; i < lb.height.size(); ++i) {
    const double x = static_cast<double>(i / 9), y = static_cast<double>(i % 9);
    lb.height[i] = static_cast<std::uint8_t>(std::lround(60 + 50 * std::sin((x + seed) / 3) * std::cos(y / 4) + seed * 9));
    lb.terrain[i] = static_cast<std::uint16_t>((i * 37 + static_cast<std::size_t>(seed) * 11) % 0x10000);
  }
  // The first and last corners are pinned to 7 and 255, outside the curve's range.
  lb.height[0] = 7;
  lb.height[80] = 255;
  return lb;
}

// Both ids are derived from cell: the other portal is cell + 1, and the stab list counts up from
// 0x100, stabs entries long.
PortalInternal portal(std::uint16_t cell, std::size_t stabs) {
  PortalInternal p;
  p.flags = 2;
  p.other_cell_id = cell;
  p.other_portal_id = static_cast<std::uint16_t>(cell + 1);
  for (std::size_t i = 0; i < stabs; ++i) p.stab_list.push_back(static_cast<std::uint16_t>(0x100 + i));
  return p;
}

}  // namespace

// A few dozen spells over every school, windows-1252 texts with accents and curly quotes, one
// UTF-16 name, enchantment and portal-summon extras, and spell sets with tiers. Patched: one spell
// renamed and cheaper with a longer range, one new.
std::vector<std::uint8_t> spell_table(bool patched) {
  qm_test::SpellTableBuilder t;
  const char* const kinds[] = {"Flame Bolt", "Frost Lance", "Heal Self", "Armor of the Céleste", "Keen Edge",
                               "Strength of the Bear", "Nether Arc", "Homeward Step"};
  std::uint32_t id = 1;
  for (std::uint32_t school = 1; school <= 5; ++school) {
    for (std::uint32_t k = 0; k < 7; ++k, ++id) {
      // meta is 1 for k = 0, 3 and 6, 12 for k = 4, 7 for k = 5, and 0 otherwise.
      const std::uint32_t meta = k % 3 == 0 ? 1 : k == 5 ? 7 : k == 4 ? 12 : 0;
      std::string name = std::string(kinds[(school + k) % 8]) + " " + std::to_string(k + 1);
      std::string description = "Level " + std::to_string(k + 1) + " of \u201c" + kinds[(school + k) % 8] +
                                "\u201d \u2014 the caster’s résumé.";
      // Spell keys are id * 3, so the 35 spells (5 schools × 7) take the keys 3, 6, … 105.
      auto spell = qm_test::make_spell(id * 3, name, description, school, 100 + k % 4, meta);
      spell.base_range_constant = 5.0f + static_cast<float>(k);
      spell.base_range_mod = 0.1f * static_cast<float>(k);
      // id 2 is school 1, k = 1: key 6, "Heal Self 2". When patched its range constant goes from 6
      // to 8.5.
      if (patched && id == 2) {
        spell.name += " (Revised)";
        spell.base_mana -= 5;
        spell.base_range_constant += 2.5f;
      }
      t.add_spell(id * 3, spell);
    }
  }
  // One name stored as UTF-16 with its mark.
  auto utf16 = qm_test::make_spell(9001, "", "Stored in UTF-16.", 2, 7, 0);
  // The UTF-16 little-endian byte order mark, then each code unit low byte first.
  std::vector<std::uint8_t> name = {0xFF, 0xFE};
  for (char16_t ch : std::u16string(u"Ωmega Ward")) {
    name.push_back(static_cast<std::uint8_t>(ch));
    name.push_back(static_cast<std::uint8_t>(ch >> 8));
  }
  std::string desc = "Stored in UTF-16.";
  t.add_spell_raw(9001, utf16, name, std::vector<std::uint8_t>(desc.begin(), desc.end()));
  // The tier lists name spell keys (multiples of 3), not the loop ids.
  t.add_set(1, {qm_test::TierSpec(1, {3, 6, 9}), qm_test::TierSpec(2, {12, 15})});
  t.add_set(2, {qm_test::TierSpec(10, {21})});
  if (patched) t.add_spell(9002, qm_test::make_spell(9002, "Patchwork Ward", "New in the patch.", 2, 7, 1));
  return t.build();
}

void add_portal_records(qm_test::DatBuilder& b, bool patched) {
  // The spell table and the first weenie table take the patched edits; the second table is always
  // written plain.
  b.add(0x0E00000E, spell_table(patched), true);
  // Two weenie tables; WCID 4242 sits in both.
  b.add(0x0E000003, weenie_table(0x0E000003, 1, 180, 4242, patched), true);
  b.add(0x0E000004, weenie_table(0x0E000004, 2000, 150, 4242));
  auto solo = make_weenie(31337);
  solo.name("Sample Lantern");
  // floats[0] is property 5, which is 1.0 + 31337 / 1000 = 32.337, or 32.837 when patched.
  if (patched) solo.floats[0].second += 0.5;
  b.add(0x0E100001, qm_test::weenie_payload(solo));
}

void write_cell(const std::filesystem::path& path) {
  // The landblock records are keyed by the landblock in the high 16 bits, with FFFF for terrain,
  // FFFE for static objects, and low values for cells.
  qm_test::DatBuilder b(256, 2);
  b.tree_shape(4, 3);
  // 3A5F: buildings with portals and odd stab lists, a restriction table.
  b.add(0x3A5FFFFF, qm_test::cell_landblock_payload(terrain(0x3A5FFFFF, true, 1)), true);
  LandblockInfo a9;
  a9.id = 0x3A5FFFFE;
  // num_cells is 12, matching the twelve cell entries 0x0100..0x010B added below.
  a9.num_cells = 12;
  for (int i = 0; i < 5; ++i) a9.objects.push_back(Stab{0x01000100u + static_cast<std::uint32_t>(i), frame_at(10.5f * static_cast<float>(i), 20.25f, 0.0f, 0.3f * static_cast<float>(i))});
  BuildInfo inn;
  inn.model_id = 0x01001234;
  inn.frame = frame_at(84.0f, 131.5f, 52.00125f, 1.5f);
  inn.num_leaves = 3;
  inn.portals = {portal(0x0100, 3), portal(0x0102, 2), portal(0x0104, 1)};
  BuildInfo tower;
  tower.model_id = 0x01005678;
  tower.frame = frame_at(0.0f, 0.0f, 0.0f, 0.0f);
  tower.portals = {portal(0x0110, 5)};
  a9.buildings = {inn, tower};
  a9.pack_mask = LandblockInfo::kHasRestrictionTable;
  a9.restriction_tables = RestrictionTable{{{0x3A5F0100u, 0x7000001Fu}, {0x3A5F0102u, 0x7000002Au}}};
  b.add(0x3A5FFFFE, qm_test::landblock_info_payload(a9));
  for (std::uint32_t cell = 0x0100; cell < 0x010C; ++cell)
    b.add(0x3A5F0000 | cell, std::vector<std::uint8_t>(80 + cell % 7, static_cast<std::uint8_t>(cell)));
  // 7C21: objects, no buildings.
  b.add(0x7C21FFFF, qm_test::cell_landblock_payload(terrain(0x7C21FFFF, true, 2)));
  LandblockInfo c6;
  c6.id = 0x7C21FFFE;
  // The objects sit at extreme coordinates: x in steps of 1e-5 and y at 1e17.
  for (int i = 0; i < 3; ++i) c6.objects.push_back(Stab{0x01002000u + static_cast<std::uint32_t>(i), frame_at(1e-5f * static_cast<float>(i), 1e17f, -2.0f, 0.0f)});
  b.add(0x7C21FFFE, qm_test::landblock_info_payload(c6));
  // 0102: open land with no static record.
  b.add(0x0102FFFF, qm_test::cell_landblock_payload(terrain(0x0102FFFF, false, 3)));
  b.add(0xFFFF0001, std::vector<std::uint8_t>(8, 1));
  b.write(path);
}

// Every entry of a sample database as a file named [ID].[TYPE], the input qma-pack takes.
void write_pack_folder(const std::filesystem::path& dat, const std::filesystem::path& folder) {
  // The database is reopened from disk, so it must already have been written; a failed open throws
  // with its error message.
  auto db = quillmere_dat::DatDatabase::open(dat);
  if (!db) throw std::runtime_error(db.error().message());
  std::filesystem::create_directories(folder);
  const auto kind = quillmere_dat::dataset_kind(db->header());
  for (std::uint32_t id : db->sorted_ids()) {
    char name[32];
    // For example, id 0x3A5F0100 gives "3A5F0100." followed by its type in hex. The type is
    // resolved against the database's dataset kind.
    std::snprintf(name, sizeof name, "%08X.%X", id,
                  static_cast<unsigned>(db->entries().at(id).file_type_in_dat(kind)));
    qm_test::write_file(folder / name, *db->get_file(id));
  }
}

void write_extras(const std::filesystem::path& out) {
  // cell.dat is written before its folder is made from it. portal-patch.dat comes last, so its
  // entries never reach portal-files.
  write_cell(out / "cell.dat");
  write_pack_folder(out / "portal.dat", out / "portal-files");
  write_pack_folder(out / "cell.dat", out / "cell-files");
  write_portal(out / "portal-patch.dat", true);
}

}  // namespace qm_sample
