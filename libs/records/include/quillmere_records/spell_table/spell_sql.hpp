#pragma once
// The spell table's SQL tables: spell_tables, spell_schools, spells and the view
// spells_with_school (docs/sql.md).
#include "quillmere_records/sql_rows.hpp"

namespace quillmere_records::spell_table {

extern const sql::FamilySql kSpellTableSql;

}  // namespace quillmere_records::spell_table
