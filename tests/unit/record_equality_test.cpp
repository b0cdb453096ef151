// The round-trip and decoder tests compare whole records with ==; a field that equality skipped
// would let a decoder or writer lose it unseen. Each change of one field must make a record
// unequal to its original.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "quillmere_common/math.hpp"
#include "quillmere_common/properties/storage.hpp"
#include "quillmere_records/spell_table/spell_table.hpp"
#include "quillmere_records/landblock/landblock.hpp"
#include "quillmere_render/height_map.hpp"

namespace {

using namespace quillmere_records::landblock;
using namespace quillmere_records::spell_table;
using quillmere_common::math::Quaternion;
using quillmere_common::math::Vector3;

// Each change gets its own fresh copy of the original, so changes never pile up and each lambda
// alone decides its check. The failure message names the type and the change's index: "change 3
// not seen" points to the fourth lambda in the list.
template <class T>
void expect_every_change_seen(const T& original, const std::vector<std::function<void(T&)>>& changes) {
  // Checked first because if == were false for a record against itself, every EXPECT_FALSE below
  // would pass and hide a skipped field. ASSERT returns from the helper at once.
  ASSERT_TRUE(original == original);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    T changed = original;
    changes[i](changed);
    // The check uses == negated rather than !=, so it is the equality operator the decoder tests
    // rely on that gets tested.
    EXPECT_FALSE(changed == original) << typeid(T).name() << ": change " << i << " not seen";
  }
}

TEST(RecordEquality, EveryFieldOfTheGeometryAndLandblockRecordsCounts) {
  // Each change writes 9, which none of these originals holds in the changed field, so a changed
  // copy can only equal the original if == skips that field.
  expect_every_change_seen<Vector3>({1, 2, 3}, {[](auto& v) { v.x = 9; }, [](auto& v) { v.y = 9; }, [](auto& v) { v.z = 9; }});
  expect_every_change_seen<Quaternion>({1, 2, 3, 4}, {[](auto& q) { q.w = 9; }, [](auto& q) { q.x = 9; },
                                                      [](auto& q) { q.y = 9; }, [](auto& q) { q.z = 9; }});
  // This frame is nested in Stab, BuildInfo and LandblockInfo below. Their changes reach into it,
  // so the outer == must compare the nested frame as well as its own scalars.
  const Frame frame{{1, 2, 3}, {1, 0, 0, 0}};
  expect_every_change_seen<Frame>(frame, {[](auto& f) { f.origin.z = 9; }, [](auto& f) { f.orientation.w = 9; }});
  expect_every_change_seen<Stab>({7, frame}, {[](auto& s) { s.id = 9; }, [](auto& s) { s.frame.origin.x = 9; }});
  // The stab list starts as {4, 5}. Pushing 9 changes only the list's length, so the comparison
  // must take the size into account.
  const PortalInternal portal{1, 2, 3, {4, 5}};
  expect_every_change_seen<PortalInternal>(portal, {[](auto& p) { p.flags = 9; }, [](auto& p) { p.other_cell_id = 9; },
                                                    [](auto& p) { p.other_portal_id = 9; },
                                                    [](auto& p) { p.stab_list.push_back(9); }});
  // The building holds the portal above. Clearing the portals list checks that the outer ==
  // compares the list.
  const BuildInfo building{11, frame, 3, {portal}};
  expect_every_change_seen<BuildInfo>(building, {[](auto& b) { b.model_id = 9; }, [](auto& b) { b.frame.origin.y = 9; },
                                                 [](auto& b) { b.num_leaves = 9; }, [](auto& b) { b.portals.clear(); }});
  // The single change turns the stored 2 into 3, leaving the shape of the table as it was.
  expect_every_change_seen<RestrictionTable>({{{1, 2}}}, {[](auto& r) { r.tables[1] = 3; }});
  CellLandblock cell{};
  cell.id = 0x0102FFFF;
  // terrain[80] is the last of the 81 values and height[40] a middle one. A comparison over only
  // part of either array would miss one of them.
  expect_every_change_seen<CellLandblock>(cell, {[](auto& c) { c.id = 9; }, [](auto& c) { c.has_objects = 1; },
                                                 [](auto& c) { c.terrain[80] = 9; }, [](auto& c) { c.height[40] = 9; }});
  // pack_mask and restriction_tables both say that a restriction table is present. The changes
  // below alter each one alone, so each is checked as its own field.
  const LandblockInfo info{0x0102FFFE, 2, {{7, frame}}, LandblockInfo::kHasRestrictionTable, {building},
                           RestrictionTable{{{1, 2}}}};
  expect_every_change_seen<LandblockInfo>(info, {[](auto& l) { l.id = 9; }, [](auto& l) { l.num_cells = 9; },
                                                 [](auto& l) { l.objects.clear(); }, [](auto& l) { l.pack_mask = 0; },
                                                 [](auto& l) { l.buildings.clear(); },
                                                 [](auto& l) { l.restriction_tables.reset(); }});
}

TEST(RecordEquality, EveryFieldOfASpellAndOfTheWeeniePropertiesCounts) {
  SpellBase spell;
  spell.name = "Flame";
  // The extras start as an Enchantment. The changes can then swap the alternative to None, or
  // alter each of its three fields, so the comparison must check both which alternative is held
  // and what it holds.
  spell.extras = Enchantment{1, 2, 3};
  std::vector<std::function<void(SpellBase&)>> changes = {
      [](auto& s) { s.name = "Frost"; },
      [](auto& s) { s.description = "x"; },
      [](auto& s) { s.school = 9; },
      [](auto& s) { s.icon_id = 9; },
      [](auto& s) { s.category = 9; },
      [](auto& s) { s.bitfield = 9; },
      [](auto& s) { s.base_mana = 9; },
      [](auto& s) { s.base_range_constant = 9; },
      [](auto& s) { s.base_range_mod = 9; },
      [](auto& s) { s.power = 9; },
      [](auto& s) { s.spell_economy_mod = 9; },
      [](auto& s) { s.formula_version = 9; },
      [](auto& s) { s.component_loss = 9; },
      [](auto& s) { s.meta_spell_type = 9; },
      [](auto& s) { s.meta_spell_id = 9; },
      [](auto& s) { s.extras = None{}; },
      [](auto& s) { s.extras = Enchantment{9, 2, 3}; },
      [](auto& s) { s.extras = Enchantment{1, 9, 3}; },
      [](auto& s) { s.extras = Enchantment{1, 2, 9}; },
      [](auto& s) { s.raw_components[7] = 9; },
      [](auto& s) { s.caster_effect = 9; },
      [](auto& s) { s.target_effect = 9; },
      [](auto& s) { s.fizzle_effect = 9; },
      [](auto& s) { s.recovery_interval = 9; },
      [](auto& s) { s.recovery_amount = 9; },
      [](auto& s) { s.display_order = 9; },
      [](auto& s) { s.non_component_target_type = 9; },
      [](auto& s) { s.mana_mod = 9; },
  };
  // The template argument is deduced from the vector of changes, which is typed explicitly above.
  expect_every_change_seen(spell, changes);
  SpellBase summon;
  // A second spell holds the PortalSummon alternative, so its contents are compared too. The first
  // spell can only reach Enchantment's contents.
  summon.extras = PortalSummon{5};
  expect_every_change_seen<SpellBase>(summon, {[](auto& s) { s.extras = PortalSummon{6}; }});
  // The spells list is {1, 2}; back() turns the 2 into 9.
  expect_every_change_seen<SpellSetTiers>({2, {1, 2}}, {[](auto& t) { t.spell_count = 9; },
                                                        [](auto& t) { t.spells.back() = 9; }});

  using namespace quillmere_common::properties;
  // One entry in each of the seven maps. Each change keeps the key and alters only the value
  // through begin(), so the maps must be compared by value and not only by key.
  WorldObjectProperties p;
  p.ints[PropertyInt{1}] = 1;
  p.floats[PropertyFloat{1}] = 1;
  p.strings[PropertyString{1}] = "a";
  p.data_ids[PropertyDataId{1}] = 1;
  p.instance_ids[PropertyInstanceId{1}] = 1;
  p.bools[PropertyBool{1}] = true;
  p.int64s[PropertyInt64{1}] = 1;
  expect_every_change_seen<WorldObjectProperties>(
      p, {[](auto& q) { q.ints.begin()->second = 2; }, [](auto& q) { q.floats.begin()->second = 2; },
          [](auto& q) { q.strings.begin()->second = "b"; }, [](auto& q) { q.data_ids.begin()->second = 2; },
          [](auto& q) { q.instance_ids.begin()->second = 2; }, [](auto& q) { q.bools.begin()->second = false; },
          [](auto& q) { q.int64s.begin()->second = 2; }});
}

TEST(RecordEquality, EveryFieldOfThePictureValuesCounts) {
  using namespace quillmere_render;
  expect_every_change_seen<Rgba>({1, 2, 3, 4}, {[](auto& c) { c.r = 9; }, [](auto& c) { c.g = 9; },
                                                [](auto& c) { c.b = 9; }, [](auto& c) { c.a = 9; }});
  expect_every_change_seen<LandblockRect>({1, 2, 3, 4}, {[](auto& r) { r.west = 9; }, [](auto& r) { r.east = 9; },
                                                         [](auto& r) { r.south = 9; }, [](auto& r) { r.north = 9; }});
  expect_every_change_seen<ImageSize>({1, 2}, {[](auto& s) { s.width = 9; }, [](auto& s) { s.height = 9; }});
}

}  // namespace
