#pragma once
// Landblocks' SQL tables: landblocks from terrain records; landblock_infos, landblock_objects
// and buildings from static-object records (docs/sql.md).
#include "quillmere_records/sql_rows.hpp"

namespace quillmere_records::landblock {

extern const sql::FamilySql kTerrainSql;
extern const sql::FamilySql kStaticObjectsSql;

}  // namespace quillmere_records::landblock
