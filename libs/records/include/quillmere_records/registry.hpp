#pragma once
// The record families the tool decodes, registered once: the type code and ID rule that name a
// family's records, its decoder (by the record name its errors carry), its value form and its
// record diff. Consumers (diff --records,
// the map, weenie-find) find a family here and never name type codes themselves.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "quillmere_common/json.hpp"
#include "quillmere_dat/error.hpp"
#include "quillmere_records/landblock/landblock_sql.hpp"
#include "quillmere_records/landblock/landblock_value.hpp"
#include "quillmere_records/record_diff.hpp"
#include "quillmere_records/spell_table/spell_export.hpp"
#include "quillmere_records/spell_table/spell_sql.hpp"
#include "quillmere_records/weenie/weenie_sql.hpp"
#include "quillmere_records/weenie/weenie_value.hpp"

namespace quillmere_records {

enum class Family : std::uint8_t { SpellTable, Weenies, Terrain, StaticObjects };

// Which IDs of its type code a family's records have: those with `id & mask == value`.
struct IdRule {
  std::uint32_t mask = 0, value = 0;
  constexpr bool holds(std::uint32_t id) const { return (id & mask) == value; }
};

struct RecordFamily {
  Family family;
  std::string_view record;  // as decode failures name it: "SpellTable", "WeenieTable", ...
  std::uint32_t type;       // the type code of its records (of a DAT entry, what its ID classifies as)
  IdRule ids;
  // A payload decoded, in the value form --json and the Python module give.
  quillmere_dat::DatResult<quillmere_common::json::Value> (*value)(std::span<const std::uint8_t> payload);
  // Both payloads decoded and compared.
  record_diff::RecordChanges (*compare)(std::span<const std::uint8_t> old_payload,
                                        std::span<const std::uint8_t> new_payload);
  // Its SQL tables and rows (dat-tool sql).
  const sql::FamilySql* sql;
};

// Table order decides among families of one type code: the spell table's one ID before the rest
// of type 0E.
inline constexpr std::array<RecordFamily, 4> kRecordFamilies = {{
    {Family::SpellTable, "SpellTable", 0x0E, {0xFFFFFFFFu, spell_table::kSpellTableFileId},
     &spell_export::payload_value, &record_diff::compare_spell_tables, &spell_table::kSpellTableSql},
    {Family::Weenies, "WeenieTable", 0x0E, {0, 0}, &weenie::payload_value, &record_diff::compare_weenies,
     &weenie::kWeenieSql},
    {Family::Terrain, "CellLandblock", 0xFE, {0xFFFFu, 0xFFFFu}, &landblock::terrain_value,
     &record_diff::compare_terrain, &landblock::kTerrainSql},
    {Family::StaticObjects, "LandblockInfo", 0xFF, {0xFFFFu, 0xFFFEu}, &landblock::static_objects_value,
     &record_diff::compare_landblock_info, &landblock::kStaticObjectsSql},
}};

constexpr const RecordFamily& family(Family f) { return kRecordFamilies[static_cast<std::size_t>(f)]; }

// The family an entry's type code and ID name: the first of that type code whose ID rule holds
// the ID. None for a type code no family has, or an ID that agrees with none (a landblock record
// whose ID's low half is not its type's).
constexpr const RecordFamily* family_of(std::uint32_t id, std::uint32_t type) {
  for (const auto& f : kRecordFamilies)
    if (f.type == type && f.ids.holds(id)) return &f;
  return nullptr;
}

// The family by type code alone, the ID telling only families of one code apart: diff --records
// decodes every entry of a landblock record's type, whatever its ID.
constexpr const RecordFamily* family_of_type(std::uint32_t id, std::uint32_t type) {
  const RecordFamily* last = nullptr;
  for (const auto& f : kRecordFamilies) {
    if (f.type != type) continue;
    if (f.ids.holds(id)) return &f;
    last = &f;
  }
  return last;
}

}  // namespace quillmere_records
