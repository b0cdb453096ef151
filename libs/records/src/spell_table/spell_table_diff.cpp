/*
 * Compares two decoded spell tables and reports the difference as text lines or JSON members.
 * spell_fields flattens one spell into an ordered list of named values, so two spells can be
 * compared field by field at the same index. diff_spell_tables walks both tables' spells and spell
 * sets with merge_keys, recording added, removed and changed IDs, and for a changed spell only the
 * fields whose values differ. append_lines and write_members render that SpellTableDiff, and
 * compare_spell_tables decodes two raw payloads and passes them to compare_decoded with
 * diff_spell_tables as the comparison.
 */
#include "quillmere_records/spell_table/spell_table_diff.hpp"

#include <array>

#include <fmt/format.h>

#include "quillmere_records/record_diff.hpp"

namespace quillmere_records::record_diff {

namespace st = spell_table;
using quillmere_common::json::JsonWriter;
using quillmere_common::json::Value;
using spell_export::SpellField;

namespace {

// The fields of the three extras kinds; each spell has all four, null where its kind has none.
constexpr std::string_view kExtrasFields[] = {"duration", "degrade_modifier", "degrade_limit", "portal_lifetime"};

}  // namespace

// The field order is fixed and the same for every spell, and all four extras entries are always
// emitted, so two results line up index by index; diff_spell_tables relies on this when it pairs
// old_fields[i] with new_fields[i].
spell_export::SpellObject spell_fields(const st::SpellBase& s) {
  spell_export::SpellObject f;
  // Adds a field the export knows, under its document key, with the value spell_export computes
  // for this spell.
  auto exported = [&](SpellField field) {
    f.emplace_back(std::string(spell_export::document_key(field)), spell_export::spell_field_value(s, field));
  };
  // Adds a field the export has no entry for, as a plain unsigned number under a fixed name.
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
  // All four start null. An Enchantment fills the first three and a PortalSummon the fourth, so a
  // spell that switches kind shows these entries moving between null and a number.
  std::array<Value, 4> extras = {Value{nullptr}, Value{nullptr}, Value{nullptr}, Value{nullptr}};
  if (const auto* e = std::get_if<st::Enchantment>(&s.extras)) {
    extras[0] = u64(e->duration);
    extras[1] = u64(e->degrade_modifier);
    extras[2] = u64(e->degrade_limit);
  } else if (const auto* p = std::get_if<st::PortalSummon>(&s.extras)) {
    extras[3] = u64(p->portal_lifetime);
  }
  // Index i pairs with kExtrasFields[i]: 0 to 2 are the enchantment fields and 3 is
  // portal_lifetime.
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

SpellTableDiff diff_spell_tables(const st::SpellTable& a, const st::SpellTable& b) {
  SpellTableDiff d;
  merge_keys(
      a.spells, b.spells, [&](std::uint32_t id) { d.spells_removed.push_back(id); },
      [&](std::uint32_t id) { d.spells_added.push_back(id); },
      [&](std::uint32_t id, const st::SpellBase& x, const st::SpellBase& y) {
        // Equal spells return early, so only unequal ones pay for flattening both field lists.
        if (x == y) return;
        const auto old_fields = spell_fields(x), new_fields = spell_fields(y);
        SpellChange change{id, {}};
        for (std::size_t i = 0; i < old_fields.size(); ++i)
          add_if_changed(change.fields, old_fields[i].first, old_fields[i].second, new_fields[i].second);
        // A spell whose floats differ only in NaN bits prints alike: nothing to show.
        if (!change.fields.empty()) d.spells_changed.push_back(std::move(change));
      });
  merge_keys(
      a.spell_sets, b.spell_sets, [&](std::uint32_t id) { d.sets_removed.push_back(id); },
      [&](std::uint32_t id) { d.sets_added.push_back(id); },
      [&](std::uint32_t id, const st::SpellSet& x, const st::SpellSet& y) {
        // Spell sets are reported by ID only, with no per-field detail.
        if (!(x == y)) d.sets_changed.push_back(id);
      });
  return d;
}

void append_lines(std::vector<std::string>& out, const SpellTableDiff& d) {
  for (auto id : d.spells_added) out.push_back(fmt::format("spell {} added", id));
  for (auto id : d.spells_removed) out.push_back(fmt::format("spell {} removed", id));
  for (const auto& c : d.spells_changed) value_lines(out, fmt::format("spell {} ", c.spell_id), c.fields);
  for (auto id : d.sets_added) out.push_back(fmt::format("spell set {} added", id));
  for (auto id : d.sets_removed) out.push_back(fmt::format("spell set {} removed", id));
  for (auto id : d.sets_changed) out.push_back(fmt::format("spell set {} changed", id));
}

void write_members(JsonWriter& w, const SpellTableDiff& d) {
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

// Both payloads are decoded first; compare_decoded receives the two results and calls the lambda
// to diff them.
RecordChanges compare_spell_tables(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return compare_decoded("SpellTable", st::SpellTable::decode(a), st::SpellTable::decode(b),
                         [](const auto& x, const auto& y) { return RecordDetail{diff_spell_tables(x, y)}; });
}

}  // namespace quillmere_records::record_diff
