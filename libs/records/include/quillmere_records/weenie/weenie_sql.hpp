#pragma once
// Weenies' SQL tables: weenies, weenie_properties and the view weenie_properties_named
// (docs/sql.md).
#include "quillmere_records/sql_rows.hpp"

namespace quillmere_records::weenie {

extern const sql::FamilySql kWeenieSql;

}  // namespace quillmere_records::weenie
