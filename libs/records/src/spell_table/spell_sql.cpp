// The spell table in SQL: the table's own facts, one row per spell with a column per
// spell-export field (in the base preset's order), and the schools by name.
#include "quillmere_records/spell_table/spell_sql.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quillmere_records/spell_table/spell_export.hpp"

namespace quillmere_records::spell_table {

namespace {

namespace se = quillmere_records::spell_export;
using sql::Cell;

// spell_schools is not listed because its rows come from the INSERT in the schema text, not from
// spell_rows.
constexpr std::string_view kTables[] = {"spell_tables", "spells"};

// The columns of spells after entry and spell_id follow the base preset's field order one for one,
// since spell_rows fills them by position. raw_components is TEXT because its cell is converted
// from a JSON array.
constexpr std::string_view kSchema = R"(
CREATE TABLE spell_tables(
  entry INTEGER PRIMARY KEY REFERENCES entries(entry),
  file_id INTEGER NOT NULL,
  spells INTEGER NOT NULL,
  spell_sets INTEGER NOT NULL);
CREATE TABLE spell_schools(school INTEGER PRIMARY KEY, name TEXT NOT NULL);
INSERT INTO spell_schools VALUES (1, 'war'), (2, 'life'), (3, 'item'), (4, 'creature'), (5, 'void');
CREATE TABLE spells(
  entry INTEGER NOT NULL REFERENCES spell_tables(entry),
  spell_id INTEGER NOT NULL,
  name TEXT,
  description TEXT,
  school INTEGER,
  category INTEGER,
  bitfield INTEGER,
  base_mana INTEGER,
  base_range_constant REAL,
  base_range_mod REAL,
  power INTEGER,
  raw_components TEXT,
  mana_mod INTEGER,
  formula_version INTEGER,
  PRIMARY KEY(entry, spell_id));
)";

// The LEFT JOIN keeps spells whose school number has no named row, and gives them a NULL
// school_name.
constexpr std::string_view kFinish = R"(
CREATE INDEX spells_by_id ON spells(spell_id);
CREATE INDEX spells_by_school ON spells(school, category);
CREATE VIEW spells_with_school AS
  SELECT s.*, k.name AS school_name FROM spells s LEFT JOIN spell_schools k ON k.school = s.school;
)";

// Writes one spell_tables row with the spell and spell-set counts, then one spells row per spell.
// The RecordSource is not used.
quillmere_dat::DatResult<void> spell_rows(std::span<const std::uint8_t> payload, const sql::RecordSource&,
                                          sql::RowSink& sink) {
  auto table = SpellTable::decode(payload);
  if (!table) return std::unexpected(std::move(table).error());
  sink.row("spell_tables", {Cell{sql::kEntry}, Cell{std::int64_t{table->id}},
                            Cell{static_cast<std::int64_t>(table->spells.size())},
                            Cell{static_cast<std::int64_t>(table->spell_sets.size())}});
  std::vector<std::uint32_t> ids;
  ids.reserve(table->spells.size());
  for (const auto& [id, spell] : table->spells) ids.push_back(id);
  // Sorting makes the row order follow spell ID, whatever order the spell map iterates in.
  std::ranges::sort(ids);
  // The base preset gives the same columns as the schema, in the same order.
  const auto fields = se::preset_fields(se::SpellPreset::Base);
  for (const auto id : ids) {
    // at() always finds the ID, since each one was taken from this map.
    const auto& spell = table->spells.at(id);
    std::vector<Cell> cells;
    cells.reserve(2 + fields.size());
    cells.emplace_back(sql::kEntry);
    cells.emplace_back(std::int64_t{id});
    for (const auto field : fields) {
      const auto value = se::spell_field_value(spell, field);
      cells.push_back(sql::cell_of(value));
      // Each string-valued field is also handed to the sink's text channel under "spell", the
      // spell ID and the field's document key.
      if (const auto* text = std::get_if<std::string>(&value.value))
        sink.text("spell", id, std::string(se::document_key(field)), *text);
    }
    sink.row("spells", std::move(cells));
  }
  return {};
}

}  // namespace

const sql::FamilySql kSpellTableSql{kSchema, kFinish, kTables, &spell_rows};

}  // namespace quillmere_records::spell_table
