/*
 * Checks the property key tables and how a world object's property maps store values. The key
 * checks use a table of codes on both sides of each accepted range. Each code is resolved through
 * its kind's from_repr and also applied raw, and a count of members per kind pins down the whole
 * set. The storage checks cover: the last value wins, values are kept bit for bit, an empty string
 * or zero ID removes its key, apply handles both the Unknown and the known update variants, and
 * maps iterate in ascending order. SortedMap is compared with std::map step by step under seeded
 * random operations. A random run of raw applications is then checked against the storage
 * invariants.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmere_common/properties/sorted_map.hpp"
#include "quillmere_common/properties/storage.hpp"
#include "seeded_rng.hpp"

namespace {

namespace props = quillmere_common::properties;
namespace keys = props::property_keys;
using props::WorldObjectProperties;

// One value per property map of WorldObjectProperties, so each helper below can switch over the
// seven key families.
enum class Kind { Int, Int64, Bool, Float, String, DataId, InstanceId };

// Used only in failure messages, so a failing case reports which key family it came from.
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Int: return "int";
    case Kind::Int64: return "int64";
    case Kind::Bool: return "bool";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::DataId: return "data_id";
    case Kind::InstanceId: return "instance_id";
  }
  // Reached only for a value outside the seven enumerators.
  return "?";
}

// from_repr of the kind, reduced to "resolves" plus the code it gives back.
std::optional<std::uint32_t> resolve(Kind k, std::uint32_t code) {
  // Generic lambda, so one body handles each family's own optional key type. An empty optional
  // stays empty; a resolved key is cast back to its raw code so the test can check the round trip.
  auto back = [](auto key) -> std::optional<std::uint32_t> {
    if (!key) return std::nullopt;
    return static_cast<std::uint32_t>(*key);
  };
  switch (k) {
    case Kind::Int: return back(keys::ints::from_repr(code));
    case Kind::Int64: return back(keys::int64s::from_repr(code));
    case Kind::Bool: return back(keys::bools::from_repr(code));
    case Kind::Float: return back(keys::floats::from_repr(code));
    case Kind::String: return back(keys::strings::from_repr(code));
    case Kind::DataId: return back(keys::data_ids::from_repr(code));
    case Kind::InstanceId: return back(keys::instance_ids::from_repr(code));
  }
  // Reached only for a value outside the seven enumerators.
  return std::nullopt;
}

// Applies a storable value of the kind under the raw code; returns the size of the kind's map.
std::size_t apply_and_count(WorldObjectProperties& p, Kind k, std::uint32_t code) {
  // Every value stored here is non-empty or nonzero. The removal rules for strings and IDs
  // therefore never hide a store: a size of 1 means the code was kept and 0 means it was refused.
  switch (k) {
    case Kind::Int: p.apply_raw_int(code, -5); return p.ints.size();
    case Kind::Int64: p.apply_raw_int64(code, INT64_MIN); return p.int64s.size();
    case Kind::Bool: p.apply_raw_bool(code, true); return p.bools.size();
    case Kind::Float: p.apply_raw_float(code, 2.5); return p.floats.size();
    case Kind::String: p.apply_raw_string(code, "text"); return p.strings.size();
    case Kind::DataId: p.apply_raw_did(code, 0x06001234); return p.data_ids.size();
    case Kind::InstanceId: p.apply_raw_iid(code, 0x80000001); return p.instance_ids.size();
  }
  // Reached only for a value outside the seven enumerators.
  return 0;
}

// Sums all seven maps. Tests compare this with the size of one map to show that a code did not
// land in another kind's map.
std::size_t total_entries(const WorldObjectProperties& p) {
  return p.ints.size() + p.int64s.size() + p.bools.size() + p.floats.size() + p.strings.size() +
         p.data_ids.size() + p.instance_ids.size();
}

// One row of the edge table: accepted is the expected answer both from from_repr and from a raw
// apply.
struct CodeCase {
  Kind kind;
  std::uint32_t code;
  bool accepted;
};

// Both sides of every edge of every accepted range, plus the extremes.
const std::vector<CodeCase> kCodeCases = {
    {Kind::Int, 0, false},          {Kind::Int, 1, true},           {Kind::Int, 390, true},
    {Kind::Int, 391, false},        {Kind::Int, 8006, false},       {Kind::Int, 8007, true},
    {Kind::Int, 8008, false},       {Kind::Int, 8029, false},       {Kind::Int, 8030, true},
    {Kind::Int, 8031, false},       {Kind::Int, 8040, false},       {Kind::Int, 8041, true},
    {Kind::Int, 8042, true},        {Kind::Int, 8043, true},        {Kind::Int, 8044, false},
    {Kind::Int, 9007, false},       {Kind::Int, 9008, true},        {Kind::Int, 9015, true},
    {Kind::Int, 9016, false},       {Kind::Int, UINT32_MAX, false},

    {Kind::Int64, 0, false},        {Kind::Int64, 1, true},         {Kind::Int64, 8, true},
    {Kind::Int64, 9, false},        {Kind::Int64, UINT32_MAX, false},

    {Kind::Bool, 0, true},          {Kind::Bool, 130, true},        {Kind::Bool, 131, false},
    {Kind::Bool, 9000, false},      {Kind::Bool, 9001, true},       {Kind::Bool, 9010, true},
    {Kind::Bool, 9011, false},      {Kind::Bool, UINT32_MAX, false},

    {Kind::Float, 0, true},         {Kind::Float, 171, true},       {Kind::Float, 172, false},
    {Kind::Float, 8003, false},     {Kind::Float, 8004, true},      {Kind::Float, 8005, false},
    {Kind::Float, 8009, false},     {Kind::Float, 8010, true},      {Kind::Float, 8018, true},
    {Kind::Float, 8019, false},     {Kind::Float, UINT32_MAX, false},

    {Kind::String, 0, false},       {Kind::String, 1, true},        {Kind::String, 52, true},
    {Kind::String, 53, false},      {Kind::String, 8005, false},    {Kind::String, 8006, true},
    {Kind::String, 8007, false},    {Kind::String, 8030, false},    {Kind::String, 8031, true},
    {Kind::String, 8032, true},     {Kind::String, 8033, false},    {Kind::String, 9000, false},
    {Kind::String, 9001, true},     {Kind::String, 9007, true},     {Kind::String, 9008, false},
    {Kind::String, UINT32_MAX, false},

    {Kind::DataId, 0, false},       {Kind::DataId, 1, true},        {Kind::DataId, 61, true},
    {Kind::DataId, 62, false},      {Kind::DataId, 8000, false},    {Kind::DataId, 8001, true},
    {Kind::DataId, 8002, true},     {Kind::DataId, 8003, true},     {Kind::DataId, 8004, false},
    {Kind::DataId, 8005, true},     {Kind::DataId, 8006, false},    {Kind::DataId, 8008, false},
    {Kind::DataId, 8009, true},     {Kind::DataId, 8010, false},    {Kind::DataId, 8018, false},
    {Kind::DataId, 8019, true},     {Kind::DataId, 8030, true},     {Kind::DataId, 8031, false},
    {Kind::DataId, 8043, false},    {Kind::DataId, 8044, true},     {Kind::DataId, 8045, false},
    {Kind::DataId, UINT32_MAX, false},

    {Kind::InstanceId, 0, false},   {Kind::InstanceId, 1, true},    {Kind::InstanceId, 45, true},
    {Kind::InstanceId, 46, false},  {Kind::InstanceId, 7999, false}, {Kind::InstanceId, 8000, true},
    {Kind::InstanceId, 8001, false}, {Kind::InstanceId, 8007, false}, {Kind::InstanceId, 8008, true},
    {Kind::InstanceId, 8009, false}, {Kind::InstanceId, UINT32_MAX, false},
};

// Checks two things per code: that it resolves exactly when the table says so, and that a resolved
// key converts back to the same code rather than to a neighbour.
TEST(PropertyKeys, FromReprAcceptsExactlyTheEdgesOfEachRange) {
  for (const auto& c : kCodeCases) {
    auto key = resolve(c.kind, c.code);
    EXPECT_EQ(key.has_value(), c.accepted) << kind_name(c.kind) << " code " << c.code;
    if (key) {
      EXPECT_EQ(*key, c.code) << kind_name(c.kind) << ": the key gives its code back";
    }
  }
}

// Each case gets fresh properties, so the count reflects only this one apply and not earlier
// cases.
TEST(PropertyKeys, RawApplyStoresExactlyTheAcceptedCodes) {
  for (const auto& c : kCodeCases) {
    WorldObjectProperties p;
    EXPECT_EQ(apply_and_count(p, c.kind, c.code), c.accepted ? 1u : 0u) << kind_name(c.kind) << " code " << c.code;
    EXPECT_EQ(total_entries(p), c.accepted ? 1u : 0u) << "nothing lands in another kind's map";
  }
}

// The number of members below 10,000 pins the whole set, not just the edges tested above.
TEST(PropertyKeys, MemberCountsPerKind) {
  // Each sum adds the accepted runs from the edge table. For Int: 1 to 390 gives 390; 8007, 8030
  // and 8041 to 8043 give 5; 9008 to 9015 give 8, for 403 in all. A stray member between two edges
  // would change the total even though every edge case still passes.
  const std::vector<std::pair<Kind, std::size_t>> expected = {
      {Kind::Int, 390 + 5 + 8}, {Kind::Int64, 8},      {Kind::Bool, 131 + 10},       {Kind::Float, 172 + 1 + 9},
      {Kind::String, 52 + 3 + 7}, {Kind::DataId, 61 + 5 + 12 + 1}, {Kind::InstanceId, 45 + 2},
  };
  for (const auto& [kind, count] : expected) {
    std::size_t members = 0;
    // Resolves every code in the scan range one by one, so this test does far more work than the
    // others.
    for (std::uint32_t code = 0; code < 100000; ++code) members += resolve(kind, code).has_value() ? 1 : 0;
    EXPECT_EQ(members, count) << kind_name(kind);
  }
}

// Ties two named enumerators to their codes in both directions, through to_repr and from_repr.
TEST(PropertyKeys, NamedKeysCarryTheirCodes) {
  EXPECT_EQ(keys::strings::to_repr(props::PropertyString::Name), 1u);
  EXPECT_EQ(keys::data_ids::to_repr(props::PropertyDataId::Icon), 8u);
  EXPECT_EQ(keys::strings::from_repr(1), props::PropertyString::Name);
  EXPECT_EQ(keys::data_ids::from_repr(8), props::PropertyDataId::Icon);
}

// The same code applied twice must replace the value and not add a second entry. Ints, floats and
// bools are each checked with size 1 and the later value.
TEST(PropertyStorage, RepeatedKeyKeepsTheLastValue) {
  WorldObjectProperties p;
  p.apply_raw_int(25, 1);
  p.apply_raw_int(25, 2);
  ASSERT_EQ(p.ints.size(), 1u);
  EXPECT_EQ(p.ints.begin()->second, 2);
  p.apply_raw_float(0, 1.5);
  p.apply_raw_float(0, -0.25);
  ASSERT_EQ(p.floats.size(), 1u);
  EXPECT_EQ(p.floats.begin()->second, -0.25);
  p.apply_raw_bool(0, true);
  p.apply_raw_bool(0, false);
  ASSERT_EQ(p.bools.size(), 1u);
  EXPECT_FALSE(p.bools.begin()->second);
}

// Stores the extreme values of each type. The lookups dereference from_repr directly because codes
// 1, 8 and 8008 are accepted members in the edge table.
TEST(PropertyStorage, ValuesAreStoredBitForBit) {
  WorldObjectProperties p;
  p.apply_raw_int(1, INT32_MIN);
  p.apply_raw_int64(8, INT64_MAX);
  p.apply_raw_iid(8008, UINT32_MAX);
  EXPECT_EQ(p.ints.at(*keys::ints::from_repr(1)), INT32_MIN);
  EXPECT_EQ(p.int64s.at(*keys::int64s::from_repr(8)), INT64_MAX);
  EXPECT_EQ(p.instance_ids.at(*keys::instance_ids::from_repr(8008)), UINT32_MAX);
}

// Writing "" under code 1 erases Name while code 3 keeps its string. Writing "" under a code that
// is absent must not insert an empty entry.
TEST(PropertyStorage, EmptyStringRemovesTheKey) {
  WorldObjectProperties p;
  p.apply_raw_string(1, "Sword");
  p.apply_raw_string(3, "kept");
  p.apply_raw_string(1, "");
  EXPECT_FALSE(p.strings.contains(props::PropertyString::Name));
  EXPECT_EQ(p.strings.size(), 1u);
  p.apply_raw_string(5, "");  // absent key: nothing happens
  EXPECT_EQ(p.strings.size(), 1u);
}

// ID 0 erases code 8 and leaves code 9, so one data ID remains. Instance ID 2 is stored and then
// erased, and a 0 under absent code 3 adds nothing.
TEST(PropertyStorage, ZeroIdsRemoveTheKey) {
  WorldObjectProperties p;
  p.apply_raw_did(8, 0x06001000);
  p.apply_raw_did(9, 0x06002000);
  p.apply_raw_did(8, 0);
  EXPECT_FALSE(p.data_ids.contains(props::PropertyDataId::Icon));
  EXPECT_EQ(p.data_ids.size(), 1u);
  p.apply_raw_iid(2, 7);
  p.apply_raw_iid(2, 0);
  p.apply_raw_iid(3, 0);
  EXPECT_TRUE(p.instance_ids.empty());
  // Zero is an ordinary value for the other kinds.
  p.apply_raw_int(1, 0);
  // Unlike strings and IDs, a zero int, int64, float or false bool is stored, giving one entry in
  // each of four maps.
  p.apply_raw_int64(1, 0);
  p.apply_raw_float(1, 0.0);
  p.apply_raw_bool(1, false);
  EXPECT_EQ(p.ints.size() + p.int64s.size() + p.floats.size() + p.bools.size(), 4u);
}

// An Unknown variant carries a raw code. If the code resolves, it must behave exactly like the
// known variant, including the removal rules.
TEST(PropertyStorage, UnknownVariantsResolveAgainOrAreDiscarded) {
  namespace pu = props::property_update;
  WorldObjectProperties p;
  // A code that does resolve is applied as the known variant, removal rules included.
  p.apply(pu::UnknownString{1, "Name"});
  p.apply(pu::UnknownDataId{8, 0x06000001});
  p.apply(pu::UnknownInt{390, 4});
  p.apply(pu::UnknownInt64{1, 5});
  p.apply(pu::UnknownBool{0, true});
  p.apply(pu::UnknownFloat{8004, 1.0});
  p.apply(pu::UnknownInstanceId{8000, 9});
  // Seven updates with resolvable codes and non-empty or nonzero values give one entry per map.
  EXPECT_EQ(total_entries(p), 7u);
  p.apply(pu::UnknownString{1, ""});
  p.apply(pu::UnknownDataId{8, 0});
  p.apply(pu::UnknownInstanceId{8000, 0});
  EXPECT_TRUE(p.strings.empty());
  EXPECT_TRUE(p.data_ids.empty());
  EXPECT_TRUE(p.instance_ids.empty());
  // Codes that do not resolve are dropped.
  WorldObjectProperties q;
  // Each code here sits one past an accepted edge in the table above, so none resolves and all
  // seven updates are dropped.
  q.apply(pu::UnknownInt{391, 1});
  q.apply(pu::UnknownInt64{9, 1});
  q.apply(pu::UnknownBool{131, true});
  q.apply(pu::UnknownFloat{8005, 1.0});
  q.apply(pu::UnknownString{8030, "x"});
  q.apply(pu::UnknownDataId{8004, 1});
  q.apply(pu::UnknownInstanceId{8001, 1});
  EXPECT_EQ(total_entries(q), 0u);
}

TEST(PropertyStorage, KnownVariantsApplyDirectly) {
  namespace pu = props::property_update;
  WorldObjectProperties p;
  // Known variants carry an already-typed key, so no code resolution takes place. An empty string
  // and a zero ID still erase the entry.
  p.apply(pu::String{props::PropertyString::Name, "Lantern"});
  p.apply(pu::DataId{props::PropertyDataId::Icon, 0x06000002});
  EXPECT_EQ(p.strings.at(props::PropertyString::Name), "Lantern");
  EXPECT_EQ(p.data_ids.at(props::PropertyDataId::Icon), 0x06000002u);
  p.apply(pu::String{props::PropertyString::Name, ""});
  p.apply(pu::DataId{props::PropertyDataId::Icon, 0});
  EXPECT_EQ(total_entries(p), 0u);
}

TEST(PropertyStorage, MapsKeepAscendingKeyOrder) {
  WorldObjectProperties p;
  // Inserted out of order, including the highest and lowest accepted Int codes, so iteration must
  // sort them.
  for (std::uint32_t code : {9015u, 3u, 8030u, 1u, 390u}) p.apply_raw_int(code, 1);
  std::vector<std::uint32_t> order;
  // to_repr turns each key back into its code, so the order can be compared as plain numbers.
  for (const auto& [k, v] : p.ints) order.push_back(keys::ints::to_repr(k));
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 3, 390, 8030, 9015}));
}

// Every operation of the sorted map gives what std::map's gives, over keys that arrive in any
// order, are looked up present and absent, before, between and after the others.
TEST(SortedMap, AnswersEveryOperationAsStdMapDoes) {
  // Fixed seed, so a failure repeats exactly. Keys below 24 make the same key recur often, so
  // present, absent, replaced and erased keys all come up across the eight operations.
  qm_test::SeededRng rng(7);
  props::SortedMap<std::uint32_t, int> map;
  std::map<std::uint32_t, int> model;
  const auto& const_map = map;
  for (int i = 0; i < 4000; ++i) {
    const auto key = rng.below(24);
    const int value = static_cast<int>(rng.below(100));
    SCOPED_TRACE(testing::Message() << "step " << i << " key " << key);
    switch (rng.below(8)) {
      case 0: {
        const auto [it, added] = map.insert_or_assign(key, value);
        const auto [mit, madded] = model.insert_or_assign(key, value);
        ASSERT_EQ(added, madded);
        ASSERT_EQ(it->second, mit->second);
        break;
      }
      // Comma expression updating both maps. For a new key, operator[] default-inserts 0 before
      // the addition, so both sides must agree on that default.
      case 1: map[key] += value, model[key] += value; break;
      case 2: ASSERT_EQ(map.erase(key), model.erase(key)); break;
      case 3: {
        const auto it = map.find(key);
        ASSERT_EQ(it != map.end(), model.contains(key));
        // A write through the iterator is mirrored in the model. A lost write would surface in a
        // later at() comparison or in the final contents check.
        if (it != map.end()) it->second = value, model[key] = value;
        break;
      }
      // Uses the const overload of find, which is a separate code path from the non-const one in
      // case 3.
      case 4: ASSERT_EQ(const_map.find(key) != const_map.end(), model.contains(key)); break;
      case 5:
        if (model.contains(key)) ASSERT_EQ(map.at(key), model.at(key));
        else ASSERT_THROW(map.at(key), std::out_of_range);
        break;
      case 6:
        if (model.contains(key)) ASSERT_EQ(const_map.at(key), model.at(key));
        else ASSERT_THROW((void)const_map.at(key), std::out_of_range);
        break;
      case 7: ASSERT_EQ(map.count(key), model.count(key)); break;
    }
    // Size is compared after every step, not only at the end, so a miscount is caught at the
    // operation that caused it.
    ASSERT_EQ(map.size(), model.size());
  }
  // The final contents must match pair by pair and in the same order, which checks iteration as
  // well as lookup.
  EXPECT_EQ(std::vector(map.begin(), map.end()), (std::vector<std::pair<std::uint32_t, int>>(model.begin(), model.end())));
}

// Any sequence of raw applications leaves only members, no empty string and no zero ID.
TEST(PropertyStorage, InvariantsHoldAfterRandomRawApplications) {
  // A 64-bit xorshift with shifts 13, 7 and 17. The seed must be nonzero, because xorshift maps an
  // all-zero state to zero forever.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Codes near the range edges, so that members and non-members both come up often.
  const std::vector<std::uint32_t> pool = {0, 1, 2, 7, 8, 9, 45, 46, 52, 53, 61, 62, 130, 131, 171, 172, 390, 391,
                                           7999, 8000, 8001, 8004, 8005, 8008, 8018, 8019, 8030, 8031, 8044, 8045,
                                           9001, 9007, 9008, 9010, 9015, 9016, UINT32_MAX};
  WorldObjectProperties p;
  for (int i = 0; i < 5000; ++i) {
    // A code drawn from the edge pool. It can be a member for one kind and not for another, so one
    // code tests several families.
    const std::uint32_t code = pool[next() % pool.size()];
    // Draws 0, 1 or 2. Zero comes up about one time in three, which empties strings and zeroes IDs
    // often enough to exercise removal.
    const std::uint32_t small = static_cast<std::uint32_t>(next() % 3);  // 0 often
    switch (next() % 7) {
      case 0: p.apply_raw_int(code, static_cast<std::int32_t>(small)); break;
      case 1: p.apply_raw_int64(code, small); break;
      case 2: p.apply_raw_bool(code, small != 0); break;
      case 3: p.apply_raw_float(code, small * 0.5); break;
      // The string length is small, so small == 0 gives an empty string and triggers removal.
      case 4: p.apply_raw_string(code, std::string(small, 'a')); break;
      case 5: p.apply_raw_did(code, small); break;
      case 6: p.apply_raw_iid(code, small); break;
    }
  }
  // Each stored key must still be a member of its family; a key stored from a non-member code
  // would fail here.
  for (const auto& [k, v] : p.ints) EXPECT_TRUE(keys::ints::is_member(keys::ints::to_repr(k)));
  for (const auto& [k, v] : p.int64s) EXPECT_TRUE(keys::int64s::is_member(keys::int64s::to_repr(k)));
  for (const auto& [k, v] : p.bools) EXPECT_TRUE(keys::bools::is_member(keys::bools::to_repr(k)));
  for (const auto& [k, v] : p.floats) EXPECT_TRUE(keys::floats::is_member(keys::floats::to_repr(k)));
  for (const auto& [k, v] : p.strings) {
    EXPECT_TRUE(keys::strings::is_member(keys::strings::to_repr(k)));
    EXPECT_FALSE(v.empty());
  }
  for (const auto& [k, v] : p.data_ids) {
    EXPECT_TRUE(keys::data_ids::is_member(keys::data_ids::to_repr(k)));
    EXPECT_NE(v, 0u);
  }
  for (const auto& [k, v] : p.instance_ids) {
    EXPECT_TRUE(keys::instance_ids::is_member(keys::instance_ids::to_repr(k)));
    EXPECT_NE(v, 0u);
  }
  // Shows the run actually stored something, so the checks above did not pass over empty maps.
  EXPECT_GT(total_entries(p), 0u);
}

}  // namespace
