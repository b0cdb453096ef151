// Landblocks in SQL, placed by the entry's ID (XXYY....: x, y and the landblock XXYY): a terrain record's row (its terrain and heights as JSON lists, the 9 by 9
// heights as landblock --json shows them) and a static-object record's objects and buildings,
// each with its position and orientation.
#include "quillmere_records/landblock/landblock_sql.hpp"

#include <fmt/format.h>

#include "quillmere_records/landblock/landblock.hpp"
#include "quillmere_records/landblock/landblock_value.hpp"

namespace quillmere_records::landblock {

namespace {

using sql::Cell;

// Only one table receives terrain rows. kTerrainSql pairs this list with the schema and the row
// function.
constexpr std::string_view kTerrainTables[] = {"landblocks"};
constexpr std::string_view kStaticObjectTables[] = {"landblock_infos", "landblock_objects", "buildings"};

// terrain, height and heightmap are TEXT because each holds a JSON list copied from the --json
// value. The entry column points at the entries table and is filled from sql::kEntry.
constexpr std::string_view kTerrainSchema = R"(
CREATE TABLE landblocks(
  entry INTEGER PRIMARY KEY REFERENCES entries(entry),
  id INTEGER NOT NULL,
  id_hex TEXT NOT NULL,
  landblock INTEGER NOT NULL,
  x INTEGER NOT NULL,
  y INTEGER NOT NULL,
  has_objects INTEGER NOT NULL,
  terrain TEXT NOT NULL,
  height TEXT NOT NULL,
  heightmap TEXT NOT NULL);
)";

// The lookup indexes are kept out of the CREATE TABLE text and handed to FamilySql as its separate
// finish part.
constexpr std::string_view kTerrainFinish = R"(
CREATE INDEX landblocks_by_id ON landblocks(id);
CREATE INDEX landblocks_by_landblock ON landblocks(landblock);
)";

// Objects and buildings share the info row's entry and are numbered by seq within that entry.
// Their seven REAL columns take the seven values frame_cells appends, in its order.
constexpr std::string_view kStaticObjectSchema = R"(
CREATE TABLE landblock_infos(
  entry INTEGER PRIMARY KEY REFERENCES entries(entry),
  id INTEGER NOT NULL,
  id_hex TEXT NOT NULL,
  landblock INTEGER NOT NULL,
  num_cells INTEGER NOT NULL,
  objects INTEGER NOT NULL,
  buildings INTEGER NOT NULL);
CREATE TABLE landblock_objects(
  entry INTEGER NOT NULL REFERENCES landblock_infos(entry),
  seq INTEGER NOT NULL,
  landblock INTEGER NOT NULL,
  id INTEGER NOT NULL,
  id_hex TEXT NOT NULL,
  x REAL, y REAL, z REAL,
  qw REAL, qx REAL, qy REAL, qz REAL,
  PRIMARY KEY(entry, seq));
CREATE TABLE buildings(
  entry INTEGER NOT NULL REFERENCES landblock_infos(entry),
  seq INTEGER NOT NULL,
  landblock INTEGER NOT NULL,
  model_id INTEGER NOT NULL,
  model_id_hex TEXT NOT NULL,
  x REAL, y REAL, z REAL,
  qw REAL, qx REAL, qy REAL, qz REAL,
  num_leaves INTEGER NOT NULL,
  portals INTEGER NOT NULL,
  PRIMARY KEY(entry, seq));
)";

// These indexes are kept out of kStaticObjectSchema and passed as the finish part of
// kStaticObjectsSql.
constexpr std::string_view kStaticObjectFinish = R"(
CREATE INDEX landblock_infos_by_landblock ON landblock_infos(landblock);
CREATE INDEX landblock_objects_by_landblock ON landblock_objects(landblock);
CREATE INDEX landblock_objects_by_id ON landblock_objects(id);
CREATE INDEX buildings_by_landblock ON buildings(landblock);
CREATE INDEX buildings_by_model_id ON buildings(model_id);
)";

// Position and orientation, each float widened exactly as --json widens it.
void frame_cells(std::vector<Cell>& cells, const Frame& f) {
  // The order x, y, z, qw, qx, qy, qz must match the column order in landblock_objects and
  // buildings, because cells are matched to columns by position.
  for (const float v : {f.origin.x, f.origin.y, f.origin.z, f.orientation.w, f.orientation.x, f.orientation.y,
                        f.orientation.z})
    cells.push_back(sql::real(static_cast<double>(v)));
}

// Decodes the payload, builds the same JSON value landblock --json prints, and lifts its three
// list members into TEXT cells. The ID columns come from the entry ID. For source.id 0xA9B4FFFF,
// landblock is 0xA9B4, x is 0xA9 = 169 and y is 0xB4 = 180. The id and id_hex columns use the
// decoded record's own ID instead.
quillmere_dat::DatResult<void> terrain_rows(std::span<const std::uint8_t> payload, const sql::RecordSource& source,
                                            sql::RowSink& sink) {
  auto cell = CellLandblock::decode(payload);
  // A decode failure is passed up unchanged and no row is written.
  if (!cell) return std::unexpected(std::move(cell).error());
  // The lists exactly as landblock --json writes them.
  const auto value = quillmere_records::landblock::value(*cell, static_objects_id(cell->id), nullptr);
  // value() always builds an object here, so this std::get holds.
  const auto& members = std::get<quillmere_common::json::Value::Object>(value.value);
  // A linear scan over the few members. The first member with a matching key wins, and a missing
  // key gives an empty Cell.
  const auto member = [&](std::string_view key) {
    for (const auto& m : members)
      if (m.key == key) return sql::cell_of(m.value);
    return Cell{};
  };
  // The cells go in the column order of the landblocks table. has_objects is stored as 0 or 1,
  // whatever nonzero value the record held.
  sink.row("landblocks", {Cell{sql::kEntry}, Cell{std::int64_t{cell->id}}, Cell{fmt::format("{:08X}", cell->id)},
                          Cell{std::int64_t{source.id >> 16}}, Cell{std::int64_t{source.id >> 24}},
                          Cell{std::int64_t{(source.id >> 16) & 0xFF}}, Cell{std::int64_t{cell->has_objects != 0}},
                          member("terrain"), member("height"), member("heightmap")});
  return {};
}

// Writes one landblock_infos row, then one row per object and one per building. The objects and
// buildings counts equal the number of child rows written.
quillmere_dat::DatResult<void> static_object_rows(std::span<const std::uint8_t> payload,
                                                  const sql::RecordSource& source, sql::RowSink& sink) {
  auto info = LandblockInfo::decode(payload);
  if (!info) return std::unexpected(std::move(info).error());
  // Keyed by the entry's ID, as landblock --json keys it ("info"."id"), not the record's own.
  const std::int64_t landblock = source.id >> 16;
  sink.row("landblock_infos", {Cell{sql::kEntry}, Cell{std::int64_t{source.id}}, Cell{fmt::format("{:08X}", source.id)},
                               Cell{landblock}, Cell{std::int64_t{info->num_cells}},
                               Cell{static_cast<std::int64_t>(info->objects.size())},
                               Cell{static_cast<std::int64_t>(info->buildings.size())}});
  // seq counts from 0 in list order and, together with entry, forms each child table's primary
  // key.
  std::int64_t seq = 0;
  for (const auto& o : info->objects) {
    std::vector<Cell> cells{Cell{sql::kEntry}, Cell{seq++}, Cell{landblock}, Cell{std::int64_t{o.id}},
                            Cell{fmt::format("{:08X}", o.id)}};
    frame_cells(cells, o.frame);
    sink.row("landblock_objects", std::move(cells));
  }
  // Restarted for buildings, since they have their own (entry, seq) key space separate from
  // landblock_objects.
  seq = 0;
  for (const auto& b : info->buildings) {
    std::vector<Cell> cells{Cell{sql::kEntry}, Cell{seq++}, Cell{landblock}, Cell{std::int64_t{b.model_id}},
                            Cell{fmt::format("{:08X}", b.model_id)}};
    frame_cells(cells, b.frame);
    // num_leaves and the portal count come after the frame cells, matching the end of the
    // buildings column list.
    cells.emplace_back(std::int64_t{b.num_leaves});
    cells.emplace_back(static_cast<std::int64_t>(b.portals.size()));
    sink.row("buildings", std::move(cells));
  }
  return {};
}

}  // namespace

// Each FamilySql bundles the schema, the finish SQL, the table names and the function that turns
// one payload into rows.
const sql::FamilySql kTerrainSql{kTerrainSchema, kTerrainFinish, kTerrainTables, &terrain_rows};
const sql::FamilySql kStaticObjectsSql{kStaticObjectSchema, kStaticObjectFinish, kStaticObjectTables,
                                        &static_object_rows};

}  // namespace quillmere_records::landblock
