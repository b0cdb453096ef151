/*
 * Decodes the binary spell table: a u32 ID, a keyed table of spells, then a keyed table of spell
 * sets, each of which is itself a keyed table of tiers. Every reader advances one ByteCursor.
 * RecordScope and r.field attach the record and field name to any failure, and QM_TRY returns that
 * failure at once. Reads must happen in exactly the byte-layout order, because a spell's extras
 * depend on the meta_spell_type read just before them. SpellTable::decode is the entry point and
 * wraps a ReadError as a DatError.
 */
#include "quillmere_records/spell_table/spell_table.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quillmere_dat/text.hpp"

namespace quillmere_records::spell_table {

using quillmere_dat::ByteCursor;
using quillmere_dat::DatError;
using quillmere_dat::DatResult;
using quillmere_dat::ReadError;
using quillmere_dat::ReadResult;
using quillmere_dat::RecordScope;
namespace utils = quillmere_dat::utils;

namespace {

// The keyed-table shape of the spells, the spell sets and the tiers: a u16 count, 2 bytes
// skipped unread, then count entries of a u32 key and one record; a repeated key replaces
// the earlier entry. The caller's field frame names the failure.
template <class V, class ReadValue>
ReadResult<std::unordered_map<std::uint32_t, V>> read_keyed_table(ByteCursor& c, ReadValue read_value) {
  // A u16 count, so a table holds at most 65535 entries.
  QM_TRY(const std::uint16_t count, c.read_u16());
  QM_TRY_VOID(c.read_bytes(2));
  std::unordered_map<std::uint32_t, V> out;
  // The reservation never exceeds 8 whatever the data claims, so a count of 5000 reserves 8 and
  // the map grows as real entries are read.
  out.reserve(std::min<std::uint32_t>(count, 8));
  for (std::uint16_t i = 0; i < count; ++i) {
    QM_TRY(const std::uint32_t key, c.read_u32());
    QM_TRY(V value, read_value(c));
    out.insert_or_assign(key, std::move(value));
  }
  return out;
}

// Reads exactly eight u32 values. If any read fails, the cursor goes back to where the array began
// and the error is returned.
ReadResult<std::array<std::uint32_t, 8>> read_u32x8(ByteCursor& c) {
  std::array<std::uint32_t, 8> out{};
  const std::uint64_t start = c.position();
  for (auto& v : out) {
    auto r = c.read_u32();
    if (!r) {
      c.set_position(start);
      return std::unexpected(std::move(r).error());
    }
    v = *r;
  }
  return out;
}

// A list whose length comes from the data grows as elements are read, from room for 8.
ReadResult<std::vector<std::uint32_t>> read_u32_list(ByteCursor& c, std::uint32_t count) {
  std::vector<std::uint32_t> out;
  out.reserve(std::min<std::uint32_t>(count, 8));
  // As in read_u32x8, the start is remembered so a short read leaves the cursor at the list's
  // beginning.
  const std::uint64_t start = c.position();
  for (std::uint32_t i = 0; i < count; ++i) {
    auto r = c.read_u32();
    if (!r) {
      c.set_position(start);
      return std::unexpected(std::move(r).error());
    }
    out.push_back(*r);
  }
  return out;
}

// Reads 16 bytes: a u64 duration followed by two u32 values.
ReadResult<Enchantment> read_enchantment(ByteCursor& c) {
  RecordScope r(c, "SpellExtras::Enchantment");
  Enchantment e;
  QM_TRY(e.duration, r.field("duration", c.read_u64()));
  QM_TRY(e.degrade_modifier, r.field("degrade_modifier", c.read_u32()));
  QM_TRY(e.degrade_limit, r.field("degrade_limit", c.read_u32()));
  return e;
}

// Reads a single u64.
ReadResult<PortalSummon> read_portal_summon(ByteCursor& c) {
  RecordScope r(c, "SpellExtras::PortalSummon");
  PortalSummon p;
  QM_TRY(p.portal_lifetime, r.field("portal_lifetime", c.read_u64()));
  return p;
}

// The variants are tried in order from where `extras` begins; each checks its condition on
// meta_spell_type before reading. The first that succeeds is taken.
ReadResult<SpellExtras> read_extras(ByteCursor& c, std::uint32_t meta_spell_type) {
  // Every variant attempt starts from this position.
  const std::uint64_t pos = c.position();
  std::vector<ReadError::Variant> failures;

  // Only types 1 and 12 carry an Enchantment. For any other type, a failed assertion is recorded
  // so the final error can list why each variant was rejected.
  if (meta_spell_type == 1 || meta_spell_type == 12) {
    auto e = read_enchantment(c);
    if (e) return SpellExtras{*e};
    failures.push_back({"Enchantment", std::move(e).error()});
  } else {
    failures.push_back(
        {"Enchantment", ReadError::assertion("assertion failed: `meta_spell_type == 1 || meta_spell_type == 12`", pos)});
  }
  // Rewinds after a failed or skipped attempt so the next variant reads from the same bytes.
  c.set_position(pos);

  if (meta_spell_type == 7) {
    auto p = read_portal_summon(c);
    if (p) return SpellExtras{*p};
    failures.push_back({"PortalSummon", std::move(p).error()});
  } else {
    failures.push_back({"PortalSummon", ReadError::assertion("assertion failed: `meta_spell_type == 7`", pos)});
  }
  c.set_position(pos);

  // None reads nothing and is taken for every type other than 1, 12 and 7. For example, type 7
  // fails the Enchantment assertion and then reads an 8-byte PortalSummon. If that read fails too,
  // None's assertion also fails and all three failures are reported.
  if (meta_spell_type != 1 && meta_spell_type != 12 && meta_spell_type != 7) return SpellExtras{None{}};
  failures.push_back(
      {"None", ReadError::assertion(
                   "assertion failed: `meta_spell_type != 1 && meta_spell_type != 12 && meta_spell_type != 7`", pos)});
  c.set_position(pos);
  // The cursor is back at pos, and the error carries one failure per variant in try order.
  return std::unexpected(ReadError::no_variant_match(pos, std::move(failures)));
}

}  // namespace

// Each field is read in layout order. The name and description are each followed by padding to a
// 4-byte boundary. Several fields read here, such as icon_id and the effects, are kept on the
// struct but are not part of the export fields.
ReadResult<SpellBase> read_spell_base(ByteCursor& c) {
  RecordScope r(c, "SpellBase");
  SpellBase s;
  QM_TRY(s.name, r.field("name", utils::read_obfuscated_string(c)));
  QM_TRY_VOID(r.field("_align1", c.align(4)));
  QM_TRY(s.description, r.field("description", utils::read_obfuscated_string(c)));
  QM_TRY_VOID(r.field("_align2", c.align(4)));
  QM_TRY(s.school, r.field("school", c.read_u32()));
  QM_TRY(s.icon_id, r.field("icon_id", c.read_u32()));
  QM_TRY(s.category, r.field("category", c.read_u32()));
  QM_TRY(s.bitfield, r.field("bitfield", c.read_u32()));
  QM_TRY(s.base_mana, r.field("base_mana", c.read_u32()));
  QM_TRY(s.base_range_constant, r.field("base_range_constant", c.read_f32()));
  QM_TRY(s.base_range_mod, r.field("base_range_mod", c.read_f32()));
  QM_TRY(s.power, r.field("power", c.read_u32()));
  QM_TRY(s.spell_economy_mod, r.field("spell_economy_mod", c.read_u32()));
  QM_TRY(s.formula_version, r.field("formula_version", c.read_u32()));
  QM_TRY(s.component_loss, r.field("component_loss", c.read_u32()));
  QM_TRY(s.meta_spell_type, r.field("meta_spell_type", c.read_u32()));
  QM_TRY(s.meta_spell_id, r.field("meta_spell_id", c.read_u32()));
  // meta_spell_type was read on the previous line, so extras can choose its variant.
  QM_TRY(s.extras, r.field("extras", read_extras(c, s.meta_spell_type)));
  QM_TRY(s.raw_components, r.field("raw_components", read_u32x8(c)));
  QM_TRY(s.caster_effect, r.field("caster_effect", c.read_u32()));
  QM_TRY(s.target_effect, r.field("target_effect", c.read_u32()));
  QM_TRY(s.fizzle_effect, r.field("fizzle_effect", c.read_u32()));
  QM_TRY(s.recovery_interval, r.field("recovery_interval", c.read_u64()));
  QM_TRY(s.recovery_amount, r.field("recovery_amount", c.read_u32()));
  QM_TRY(s.display_order, r.field("display_order", c.read_u32()));
  QM_TRY(s.non_component_target_type, r.field("non_component_target_type", c.read_u32()));
  QM_TRY(s.mana_mod, r.field("mana_mod", c.read_u32()));
  return s;
}

ReadResult<SpellSetTiers> read_spell_set_tiers(ByteCursor& c) {
  RecordScope r(c, "SpellSetTiers");
  SpellSetTiers t;
  QM_TRY(t.spell_count, r.field("spell_count", c.read_i32()));
  // For example, a count of -1 fails here with "count -1 out of range of usize" before anything
  // else is read.
  if (t.spell_count < 0) {
    // The count's conversion fails before the list is read; no field frame of this record.
    const std::uint64_t at = c.position();
    // The error position is where the count ended, but the cursor is rewound to the start of this
    // record.
    c.set_position(r.start());
    return std::unexpected(
        ReadError::assertion(fmt::format("count {} out of range of usize", t.spell_count), at));
  }
  // After the check the count is nonnegative, so the cast keeps its value.
  QM_TRY(t.spells, r.field("spells", read_u32_list(c, static_cast<std::uint32_t>(t.spell_count))));
  return t;
}

ReadResult<SpellSet> read_spell_set(ByteCursor& c) {
  RecordScope r(c, "SpellSet");
  SpellSet s;
  // A spell set is only its keyed table of tiers.
  QM_TRY(s.tiers, r.field("tiers", read_keyed_table<SpellSetTiers>(c, read_spell_set_tiers)));
  return s;
}

// The ID is read first, then the spells, then the spell sets. A failure in any part stops the
// decode.
ReadResult<SpellTable> read_spell_table(ByteCursor& c) {
  RecordScope r(c, "SpellTable");
  SpellTable t;
  QM_TRY(t.id, r.field("id", c.read_u32()));
  QM_TRY(t.spells, r.field("spells", read_keyed_table<SpellBase>(c, read_spell_base)));
  QM_TRY(t.spell_sets, r.field("spell_sets", read_keyed_table<SpellSet>(c, read_spell_set)));
  return t;
}

DatResult<SpellTable> SpellTable::decode(std::span<const std::uint8_t> payload) {
  ByteCursor c(payload);
  auto table = read_spell_table(c);
  // The ReadError, with its record and field frames, becomes a DatError for callers outside the
  // reader.
  if (!table) return std::unexpected(DatError::bin_read(std::move(table).error()));
  return std::move(*table);
}

}  // namespace quillmere_records::spell_table
