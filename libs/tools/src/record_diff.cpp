/*
 * Decides how two raw record payloads differ and reports the result as text lines or as JSON.
 * record_kind picks a RecordKind from the file and type ids. compare_records then decodes both
 * payloads and runs the matching diff_* function. The result is a RecordChanges holding either
 * per-side decode failures or a RecordDetail variant, and text_lines and write_json render that
 * variant through the Lines and Json visitors. Keyed tables are compared by merging their
 * ascending keys, while landblock object and building lists are compared as multisets so that
 * repeats count.
 */
#include "quillmere_tools/record_diff.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include <fmt/format.h>

#include "quillmere_dat/byte_cursor.hpp"

namespace quillmere_tools::record_diff {

namespace st = quillmere_dat::file_type::spell_table;
namespace lb = quillmere_dat::landblock;
namespace props = quillmere_common::properties;
using quillmere_dat::DatError;
using quillmere_dat::DatResult;
using quillmere_dat::weenie::Weenie;
using quillmere_dat::weenie::WeenieTable;
using quillmere_common::json::JsonWriter;
using quillmere_common::json::Value;
using quillmere_common::json::write_value;
using spell_export::SpellField;

namespace {

// Widens every raw unsigned field to the same 64-bit Value alternative, so fields of different
// widths compare and print alike.
Value u64(std::uint64_t v) { return Value{v}; }

// Keys of a hash map in ascending order.
template <class Map>
std::vector<typename Map::key_type> sorted_keys(const Map& map) {
  // Copies the keys out and sorts them, because iterating a hash map gives no usable order for
  // merging; a map cannot hold duplicate keys, so the result is strictly ascending.
  std::vector<typename Map::key_type> keys;
  keys.reserve(map.size());
  for (const auto& [key, value] : map) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Walks the ascending keys of two maps together, calling `only_old`, `only_new` or `both`.
template <class Map, class OnlyOld, class OnlyNew, class Both>
void merge_keys(const Map& old_map, const Map& new_map, OnlyOld&& only_old, OnlyNew&& only_new, Both&& both) {
  // Trace with old keys {1,3} and new keys {3,4}: 1 goes to only_old, 3 goes to both, 4 goes to
  // only_new.
  const auto a = sorted_keys(old_map), b = sorted_keys(new_map);
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // When j has run off the end, the loop condition guarantees i is still in range, so a[i] is
    // valid here; the next branch relies on the mirror case.
    if (j == b.size() || (i < a.size() && a[i] < b[j])) {
      only_old(a[i++]);
    } else if (i == a.size() || b[j] < a[i]) {
      only_new(b[j++]);
    } else {
      // Here a[i] equals b[j], so each map is looked up with a key it is known to contain.
      both(a[i], old_map.at(a[i]), new_map.at(b[j]));
      ++i, ++j;
    }
  }
}

// Relies on Value's own inequality, so a field is listed only when its old and new Values differ.
void add_if_changed(std::vector<ValueChange>& out, std::string_view field, Value a, Value b) {
  if (a != b) out.push_back({std::string(field), std::move(a), std::move(b)});
}

// ---- weenie properties ----

Value property_value(std::int32_t v) { return Value{std::int64_t{v}}; }
// Each overload maps a property type onto a Value alternative; int32 widens to int64 and uint32
// widens to uint64, so JSON output shows 64-bit signed or unsigned numbers.
Value property_value(std::int64_t v) { return Value{v}; }
Value property_value(bool v) { return Value{v}; }
Value property_value(double v) { return Value{v}; }
Value property_value(const std::string& v) { return Value{v}; }
Value property_value(std::uint32_t v) { return Value{std::uint64_t{v}}; }

// Both maps are ordered by key code.
template <class Map>
void diff_key_set(std::string_view key_set, const Map& a, const Map& b, std::vector<PropertyChange>& out) {
  using Kind = PropertyChange::Kind;
  // Property keys are compared by their numeric code, and the merge below is only correct if both
  // maps iterate in that same ascending code order.
  auto code = [](auto key) { return static_cast<std::uint32_t>(key); };
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() || j != b.end()) {
    // Uses the same two-cursor merge as merge_keys, but walks the already ordered maps directly
    // instead of sorting copies of their keys.
    if (j == b.end() || (i != a.end() && code(i->first) < code(j->first))) {
      // A removed property carries a null new value and an added one a null old value; the
      // renderers skip these nulls by kind.
      out.push_back({Kind::Removed, key_set, code(i->first), property_value(i->second), Value{nullptr}});
      ++i;
    } else if (i == a.end() || code(j->first) < code(i->first)) {
      out.push_back({Kind::Added, key_set, code(j->first), Value{nullptr}, property_value(j->second)});
      ++j;
    } else {
      // Floats by their bits: a NaN that stays the same NaN is no change.
      bool same;
      // Comparing bits also means +0.0 against -0.0 is reported as a change, since their bit
      // patterns differ.
      if constexpr (std::is_same_v<typename Map::mapped_type, double>)
        same = std::bit_cast<std::uint64_t>(i->second) == std::bit_cast<std::uint64_t>(j->second);
      else
        same = i->second == j->second;
      // Both iterators hold the same code here, so taking it from the old side is arbitrary.
      if (!same) out.push_back({Kind::Changed, key_set, code(i->first), property_value(i->second), property_value(j->second)});
      ++i, ++j;
    }
  }
}

// ---- spell table ----

// The fields of the three extras kinds; each spell has all four, null where its kind has none.
constexpr std::string_view kExtrasFields[] = {"duration", "degrade_modifier", "degrade_limit", "portal_lifetime"};

// ---- landblocks ----

// The elements of `from` that have no equal left in `against`, counting repeats, in order.
template <class T>
std::vector<T> unmatched(const std::vector<T>& from, const std::vector<T>& against) {
  // Each element of `against` may absorb only one match, so from [A, A, B] against [A] the result
  // is [A, B]; the nested search costs time proportional to the product of the two sizes.
  std::vector<bool> used(against.size(), false);
  std::vector<T> out;
  for (const auto& item : from) {
    bool found = false;
    for (std::size_t k = 0; k < against.size() && !found; ++k)
      if (!used[k] && against[k] == item) used[k] = found = true;
    if (!found) out.push_back(item);
  }
  return out;
}

// ---- decoding ----

std::string first_line(const DatError& err) {
  // Keeps only the text before the first newline, so multi-line error chains fit on one report
  // line; a message with no newline is returned whole.
  std::string text = err.message();
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text;
}

// A weenie record that fills the whole payload: what a standalone weenie is, and what a weenie
// table with entries practically never is.
DatResult<Weenie> whole_weenie(std::span<const std::uint8_t> payload) {
  // A payload of 100 bytes whose weenie ends at position 60 fails with "40 bytes follow the weenie
  // record"; a failed unpack is returned unchanged.
  quillmere_dat::ByteCursor cursor(payload);
  auto w = Weenie::unpack_from_reader(cursor);
  if (w && cursor.position() != payload.size())
    return std::unexpected(DatError::other(fmt::format("{} bytes follow the weenie record", payload.size() - cursor.position())));
  return w;
}

// Records a failure for each side that did not decode, with true marking the old side, and diffs
// only when both sides decoded; the result therefore has either failures or a detail, never both.
template <class T, class Diff>
RecordChanges compare_decoded(std::string_view record, DatResult<T> a, DatResult<T> b, Diff&& diff) {
  RecordChanges changes;
  if (!a) changes.failures.push_back({true, record, first_line(a.error())});
  if (!b) changes.failures.push_back({false, record, first_line(b.error())});
  if (a && b) changes.detail = diff(*a, *b);
  return changes;
}

// Converts the spell table decoder's own error into a DatError so the result fits
// compare_decoded's DatResult parameters.
DatResult<st::SpellTable> decode_spell_table(std::span<const std::uint8_t> payload) {
  auto table = st::decode_spell_table(payload);
  if (!table) return std::unexpected(DatError::bin_read(std::move(table).error()));
  return std::move(*table);
}

// ---- rendering ----

std::string compact(const Value& v) {
  // Renders a Value as single-line JSON for use inside text lines.
  std::string out;
  JsonWriter w(out, JsonWriter::Style::Compact);
  write_value(w, v);
  return out;
}

// Produces lines such as `spell 5 name: <old> -> <new>`, where the prefix already ends in a space
// and each value is shown as compact JSON.
void value_lines(std::vector<std::string>& out, std::string_view prefix, const std::vector<ValueChange>& fields) {
  for (const auto& f : fields)
    out.push_back(fmt::format("{}{}: {} -> {}", prefix, f.field, compact(f.old_value), compact(f.new_value)));
}

// Field changes come first, then property changes in the order diff_weenies produced them.
void weenie_lines(std::vector<std::string>& out, std::string_view prefix, const WeenieDiff& d) {
  value_lines(out, prefix, d.fields);
  for (const auto& p : d.properties) {
    switch (p.kind) {
      case PropertyChange::Kind::Added:
        out.push_back(fmt::format("{}{} {} added: {}", prefix, p.key_set, p.code, compact(p.new_value)));
        break;
      case PropertyChange::Kind::Removed:
        out.push_back(fmt::format("{}{} {} removed: {}", prefix, p.key_set, p.code, compact(p.old_value)));
        break;
      case PropertyChange::Kind::Changed:
        out.push_back(fmt::format("{}{} {}: {} -> {}", prefix, p.key_set, p.code, compact(p.old_value), compact(p.new_value)));
        break;
    }
  }
}

// Ids are shown as eight uppercase hex digits, followed by the frame origin in its debug text
// form.
std::string object_text(const lb::Stab& s) {
  return fmt::format("{:08X} at {}", s.id, quillmere_common::math::debug_text(s.frame.origin));
}
std::string building_text(const lb::BuildInfo& b) {
  return fmt::format("model {:08X} at {}", b.model_id, quillmere_common::math::debug_text(b.frame.origin));
}

// Appends to the caller's vector, with one overload per RecordDetail alternative; text_lines
// counts on a visit that adds nothing meaning that no change was found.
struct Lines {
  std::vector<std::string>& out;
  void operator()(const SpellTableDiff& d) const {
    for (auto id : d.spells_added) out.push_back(fmt::format("spell {} added", id));
    for (auto id : d.spells_removed) out.push_back(fmt::format("spell {} removed", id));
    for (const auto& c : d.spells_changed) value_lines(out, fmt::format("spell {} ", c.spell_id), c.fields);
    for (auto id : d.sets_added) out.push_back(fmt::format("spell set {} added", id));
    for (auto id : d.sets_removed) out.push_back(fmt::format("spell set {} removed", id));
    for (auto id : d.sets_changed) out.push_back(fmt::format("spell set {} changed", id));
  }
  void operator()(const WeenieTableDiff& d) const {
    value_lines(out, "table ", d.fields);
    for (auto key : d.added) out.push_back(fmt::format("weenie {} added", key));
    for (auto key : d.removed) out.push_back(fmt::format("weenie {} removed", key));
    for (const auto& [key, w] : d.changed) weenie_lines(out, fmt::format("weenie {} ", key), w);
  }
  void operator()(const WeenieDiff& d) const { weenie_lines(out, "", d); }
  void operator()(const TerrainDiff& d) const {
    value_lines(out, "", d.fields);
    // Reports a count out of all grid vertices rather than the positions that changed.
    out.push_back(fmt::format("heights changed: {} of {}", d.heights_changed, lb::kGridVertices));
    out.push_back(fmt::format("terrain changed: {} of {}", d.terrain_changed, lb::kGridVertices));
  }
  void operator()(const LandblockInfoDiff& d) const {
    value_lines(out, "", d.fields);
    for (const auto& s : d.objects_added) out.push_back("object added: " + object_text(s));
    for (const auto& s : d.objects_removed) out.push_back("object removed: " + object_text(s));
    for (const auto& b : d.buildings_added) out.push_back("building added: " + building_text(b));
    for (const auto& b : d.buildings_removed) out.push_back("building removed: " + building_text(b));
    // Printed only when the count is nonzero, so an unchanged restriction table adds no line.
    if (d.restrictions_changed) out.push_back(fmt::format("restriction table entries changed: {}", d.restrictions_changed));
  }
};

// ---- JSON ----

void value_changes(JsonWriter& w, const std::vector<ValueChange>& fields) {
  // Writes a "fields" member, so the caller must already be inside an open JSON object.
  w.key("fields").begin_array();
  for (const auto& f : fields) {
    w.begin_object().member("field", f.field).key("old");
    write_value(w, f.old_value);
    w.key("new");
    write_value(w, f.new_value);
    w.end_object();
  }
  w.end_array();
}

// Emits a named array of plain numbers.
void numbers(JsonWriter& w, std::string_view name, const std::vector<std::uint32_t>& values) {
  w.key(name).begin_array();
  for (auto v : values) w.number(v);
  w.end_array();
}

// The old value is omitted for added properties and the new value for removed ones, so the null
// placeholders set by diff_key_set never reach the JSON.
void weenie_json(JsonWriter& w, const WeenieDiff& d) {
  value_changes(w, d.fields);
  w.key("properties").begin_array();
  for (const auto& p : d.properties) {
    w.begin_object().member("change", kind_name(p.kind)).member("key_set", p.key_set).member("code", p.code);
    if (p.kind != PropertyChange::Kind::Added) write_value(w.key("old"), p.old_value);
    if (p.kind != PropertyChange::Kind::Removed) write_value(w.key("new"), p.new_value);
    w.end_object();
  }
  w.end_array();
}

// The origin components are cast to double before being written.
void origin_json(JsonWriter& w, const quillmere_common::math::Vector3& v) {
  w.key("origin").begin_object();
  w.member("x", static_cast<double>(v.x)).member("y", static_cast<double>(v.y)).member("z", static_cast<double>(v.z));
  w.end_object();
}

void objects_json(JsonWriter& w, std::string_view name, const std::vector<lb::Stab>& items) {
  w.key(name).begin_array();
  for (const auto& s : items) {
    w.begin_object().id_members("id", s.id);
    origin_json(w, s.frame.origin);
    w.end_object();
  }
  w.end_array();
}

void buildings_json(JsonWriter& w, std::string_view name, const std::vector<lb::BuildInfo>& items) {
  w.key(name).begin_array();
  for (const auto& b : items) {
    w.begin_object().id_members("model_id", b.model_id);
    origin_json(w, b.frame.origin);
    w.end_object();
  }
  w.end_array();
}

// Writes members only; write_json opens and closes the enclosing object around each visit.
struct Json {
  JsonWriter& w;
  void operator()(const SpellTableDiff& d) const {
    w.member("kind", "spell_table");
    numbers(w, "spells_added", d.spells_added);
    numbers(w, "spells_removed", d.spells_removed);
    w.key("spells_changed").begin_array();
    for (const auto& c : d.spells_changed) {
      w.begin_object().member("id", c.spell_id);
      value_changes(w, c.fields);
      w.end_object();
    }
    w.end_array();
    numbers(w, "sets_added", d.sets_added);
    numbers(w, "sets_removed", d.sets_removed);
    numbers(w, "sets_changed", d.sets_changed);
  }
  void operator()(const WeenieTableDiff& d) const {
    w.member("kind", "weenie_table");
    value_changes(w, d.fields);
    numbers(w, "added", d.added);
    numbers(w, "removed", d.removed);
    w.key("changed").begin_array();
    for (const auto& [key, diff] : d.changed) {
      w.begin_object().member("key", key);
      weenie_json(w, diff);
      w.end_object();
    }
    w.end_array();
  }
  void operator()(const WeenieDiff& d) const {
    w.member("kind", "weenie");
    weenie_json(w, d);
  }
  void operator()(const TerrainDiff& d) const {
    // Terrain records are labelled "landblock" in JSON, which differs from the name of their
    // RecordKind.
    w.member("kind", "landblock");
    value_changes(w, d.fields);
    w.member("heights_changed", d.heights_changed).member("terrain_changed", d.terrain_changed);
  }
  void operator()(const LandblockInfoDiff& d) const {
    w.member("kind", "landblock_info");
    value_changes(w, d.fields);
    objects_json(w, "objects_added", d.objects_added);
    objects_json(w, "objects_removed", d.objects_removed);
    buildings_json(w, "buildings_added", d.buildings_added);
    buildings_json(w, "buildings_removed", d.buildings_removed);
    w.member("restrictions_changed", d.restrictions_changed);
  }
};

}  // namespace

// The return after the switch covers enum values outside the three named kinds.
std::string_view kind_name(PropertyChange::Kind kind) {
  switch (kind) {
    case PropertyChange::Kind::Added: return "added";
    case PropertyChange::Kind::Removed: return "removed";
    case PropertyChange::Kind::Changed: return "changed";
  }
  return "changed";
}

// Produces every field in a fixed order for every spell, including all four extras slots, so
// diff_spell_tables can pair the old and new lists by index.
spell_export::SpellObject spell_fields(const st::SpellBase& s) {
  spell_export::SpellObject f;
  auto exported = [&](SpellField field) {
    f.emplace_back(std::string(spell_export::document_key(field)), spell_export::spell_field_value(s, field));
  };
  auto raw = [&](std::string_view name, std::uint64_t v) { f.emplace_back(std::string(name), u64(v)); };
  exported(SpellField::Name);
  exported(SpellField::Description);
  exported(SpellField::School);
  raw("icon_id", s.icon_id);
  exported(SpellField::Category);
  exported(SpellField::Bitfield);
  exported(SpellField::BaseMana);
  exported(SpellField::BaseRangeConstant);
  exported(SpellField::BaseRangeMod);
  exported(SpellField::Power);
  raw("spell_economy_mod", s.spell_economy_mod);
  exported(SpellField::FormulaVersion);
  raw("component_loss", s.component_loss);
  raw("meta_spell_type", s.meta_spell_type);
  raw("meta_spell_id", s.meta_spell_id);
  // Only the slots of the spell's extras kind are filled, and the rest stay null, so a change of
  // kind shows up as null-to-number changes.
  std::array<Value, 4> extras = {Value{nullptr}, Value{nullptr}, Value{nullptr}, Value{nullptr}};
  if (const auto* e = std::get_if<st::Enchantment>(&s.extras)) {
    extras[0] = u64(e->duration);
    extras[1] = u64(e->degrade_modifier);
    extras[2] = u64(e->degrade_limit);
  } else if (const auto* p = std::get_if<st::PortalSummon>(&s.extras)) {
    extras[3] = u64(p->portal_lifetime);
  }
  for (std::size_t i = 0; i < extras.size(); ++i) f.emplace_back(std::string(kExtrasFields[i]), std::move(extras[i]));
  exported(SpellField::RawComponents);
  raw("caster_effect", s.caster_effect);
  raw("target_effect", s.target_effect);
  raw("fizzle_effect", s.fizzle_effect);
  raw("recovery_interval", s.recovery_interval);
  raw("recovery_amount", s.recovery_amount);
  raw("display_order", s.display_order);
  raw("non_component_target_type", s.non_component_target_type);
  exported(SpellField::ManaMod);
  return f;
}

// Spells that have the same id on both sides are compared field by field, while spell sets are
// reported only by id.
SpellTableDiff diff_spell_tables(const st::SpellTable& a, const st::SpellTable& b) {
  SpellTableDiff d;
  merge_keys(
      a.spells, b.spells, [&](std::uint32_t id) { d.spells_removed.push_back(id); },
      [&](std::uint32_t id) { d.spells_added.push_back(id); },
      [&](std::uint32_t id, const st::SpellBase& x, const st::SpellBase& y) {
        // Equal spells are skipped before the cost of building both field lists.
        if (x == y) return;
        const auto old_fields = spell_fields(x), new_fields = spell_fields(y);
        SpellChange change{id, {}};
        // Index pairing is valid because spell_fields always yields the same sequence of names.
        for (std::size_t i = 0; i < old_fields.size(); ++i)
          if (old_fields[i].second != new_fields[i].second)
            change.fields.push_back({old_fields[i].first, old_fields[i].second, new_fields[i].second});
        // A spell whose floats differ only in NaN bits prints alike: nothing to show.
        if (!change.fields.empty()) d.spells_changed.push_back(std::move(change));
      });
  merge_keys(
      a.spell_sets, b.spell_sets, [&](std::uint32_t id) { d.sets_removed.push_back(id); },
      [&](std::uint32_t id) { d.sets_added.push_back(id); },
      [&](std::uint32_t id, const st::SpellSet& x, const st::SpellSet& y) {
        // Uses negated operator== because only equality is used for SpellSet.
        if (!(x == y)) d.sets_changed.push_back(id);
      });
  return d;
}

// The class and type fields come first, then one property key set at a time; the order of the
// diff_key_set calls here fixes the order of the output.
WeenieDiff diff_weenies(const Weenie& a, const Weenie& b) {
  WeenieDiff d;
  add_if_changed(d.fields, "class_id", u64(a.class_id), u64(b.class_id));
  add_if_changed(d.fields, "weenie_type", u64(a.weenie_type), u64(b.weenie_type));
  const auto& p = a.properties;
  const auto& q = b.properties;
  diff_key_set("ints", p.ints, q.ints, d.properties);
  diff_key_set("int64s", p.int64s, q.int64s, d.properties);
  diff_key_set("bools", p.bools, q.bools, d.properties);
  diff_key_set("floats", p.floats, q.floats, d.properties);
  diff_key_set("strings", p.strings, q.strings, d.properties);
  diff_key_set("data_ids", p.data_ids, q.data_ids, d.properties);
  diff_key_set("instance_ids", p.instance_ids, q.instance_ids, d.properties);
  return d;
}

// A weenie that is present on both sides but diffs empty is left out of `changed`.
WeenieTableDiff diff_weenie_tables(const WeenieTable& a, const WeenieTable& b) {
  WeenieTableDiff d;
  add_if_changed(d.fields, "id", u64(a.id), u64(b.id));
  merge_keys(
      a.weenies, b.weenies, [&](std::uint32_t key) { d.removed.push_back(key); },
      [&](std::uint32_t key) { d.added.push_back(key); },
      [&](std::uint32_t key, const Weenie& x, const Weenie& y) {
        auto w = diff_weenies(x, y);
        if (!w.empty()) d.changed.emplace_back(key, std::move(w));
      });
  return d;
}

// Counts vertices that differ, separately for height and for terrain; if three vertices are raised
// and nothing else changes, heights_changed is 3 and terrain_changed is 0.
TerrainDiff diff_terrain(const lb::CellLandblock& a, const lb::CellLandblock& b) {
  TerrainDiff d;
  add_if_changed(d.fields, "id", u64(a.id), u64(b.id));
  add_if_changed(d.fields, "has_objects", u64(a.has_objects), u64(b.has_objects));
  for (std::size_t i = 0; i < lb::kGridVertices; ++i) {
    d.heights_changed += a.height[i] != b.height[i];
    d.terrain_changed += a.terrain[i] != b.terrain[i];
  }
  return d;
}

// An object that moves is not equal to its old self, so it appears as one removal plus one
// addition.
LandblockInfoDiff diff_landblock_info(const lb::LandblockInfo& a, const lb::LandblockInfo& b) {
  LandblockInfoDiff d;
  add_if_changed(d.fields, "id", u64(a.id), u64(b.id));
  add_if_changed(d.fields, "num_cells", u64(a.num_cells), u64(b.num_cells));
  d.objects_added = unmatched(b.objects, a.objects);
  d.objects_removed = unmatched(a.objects, b.objects);
  d.buildings_added = unmatched(b.buildings, a.buildings);
  d.buildings_removed = unmatched(a.buildings, b.buildings);
  // An absent restriction table is compared as an empty one, so absent against empty counts no
  // changes.
  static const lb::RestrictionTable kNone;
  const auto& x = a.restriction_tables ? *a.restriction_tables : kNone;
  const auto& y = b.restriction_tables ? *b.restriction_tables : kNone;
  // Each key present on only one side adds one, and each shared key whose value differs adds one.
  merge_keys(
      x.tables, y.tables, [&](std::uint32_t) { ++d.restrictions_changed; }, [&](std::uint32_t) { ++d.restrictions_changed; },
      [&](std::uint32_t, std::uint32_t u, std::uint32_t v) { d.restrictions_changed += u != v; });
  return d;
}

// Type 0x0E covers two record kinds that are told apart by file id; any type not listed gives
// nullopt, so the caller can skip that record.
std::optional<RecordKind> record_kind(std::uint32_t file_id, std::uint32_t type_id) {
  switch (type_id) {
    case 0x0E: return file_id == st::kSpellTableFileId ? RecordKind::SpellTable : RecordKind::Weenies;
    case 0xFE: return RecordKind::Terrain;
    case 0xFF: return RecordKind::LandblockInfo;
    default: return std::nullopt;
  }
}

// Each case decodes both payloads with the same decoder and passes them to compare_decoded
// together with the matching diff function.
RecordChanges compare_records(RecordKind kind, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  switch (kind) {
    case RecordKind::SpellTable:
      return compare_decoded("SpellTable", decode_spell_table(a), decode_spell_table(b),
                             [](const auto& x, const auto& y) { return RecordDetail{diff_spell_tables(x, y)}; });
    case RecordKind::Weenies: {
      // A standalone weenie is tried first; if either side fails that test, both sides are decoded
      // again as weenie tables, and failures are reported against "WeenieTable".
      auto x = whole_weenie(a), y = whole_weenie(b);
      if (x && y) return RecordChanges{RecordDetail{diff_weenies(*x, *y)}, {}};
      return compare_decoded("WeenieTable", WeenieTable::unpack(a), WeenieTable::unpack(b),
                             [](const auto& p, const auto& q) { return RecordDetail{diff_weenie_tables(p, q)}; });
    }
    case RecordKind::Terrain:
      return compare_decoded("CellLandblock", lb::CellLandblock::unpack(a), lb::CellLandblock::unpack(b),
                             [](const auto& x, const auto& y) { return RecordDetail{diff_terrain(x, y)}; });
    case RecordKind::LandblockInfo:
      return compare_decoded("LandblockInfo", lb::LandblockInfo::unpack(a), lb::LandblockInfo::unpack(b),
                             [](const auto& x, const auto& y) { return RecordDetail{diff_landblock_info(x, y)}; });
  }
  // Reached only for an out-of-range kind, giving a result with no failures and no detail.
  return {};
}

// Failure lines come first; when there is no detail and no failure, the result is an empty list.
std::vector<std::string> text_lines(const RecordChanges& changes) {
  std::vector<std::string> out;
  for (const auto& f : changes.failures)
    out.push_back(fmt::format("{} side does not decode as {}: {}", f.old_side ? "old" : "new", f.record, f.message));
  if (changes.detail) {
    std::visit(Lines{out}, *changes.detail);
    // Applies only when both sides decoded, so the reader can tell "decoded and identical" apart
    // from a failed decode.
    if (out.empty()) out.push_back("no change in the decoded records");
  }
  return out;
}

// Failures are written only when there is no detail, and compare_decoded guarantees that a detail
// comes with no failures, so nothing is lost.
void write_json(JsonWriter& w, const RecordChanges& changes) {
  w.begin_object();
  if (changes.detail) {
    std::visit(Json{w}, *changes.detail);
  } else {
    w.key("errors").begin_array();
    for (const auto& f : changes.failures)
      w.begin_object().member("side", f.old_side ? "old" : "new").member("record", f.record).member("message", f.message).end_object();
    w.end_array();
  }
  w.end_object();
}

}  // namespace quillmere_tools::record_diff
