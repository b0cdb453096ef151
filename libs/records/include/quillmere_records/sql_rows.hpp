#pragma once
// What a record family gives the SQL export (`dat-tool sql`): the tables its records fill, as SQL,
// and for one payload the rows of those tables and the texts for full-text search. The values are
// those of the family's --json documents (same names, same numbers, same text). Pure: the writer
// in quillmere_sql owns the database; a family only describes and fills rows.
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere_common/json.hpp"
#include "quillmere_dat/error.hpp"

namespace quillmere_records::sql {

// The row ID the last row of `table` was given: how a row refers to the row of another table
// made before it from the same record (a weenie's properties to the weenie).
struct RowOf {
  std::string_view table;
};

// One value of a row: NULL, INTEGER, REAL, TEXT, or the row ID of a row made before.
using Cell = std::variant<std::monostate, std::int64_t, double, std::string, RowOf>;
// The `entries` row of the record's entry: every family table's `entry` column.
inline constexpr RowOf kEntry{"entries"};

// The record's entry: the ID it is filed under.
struct RecordSource {
  std::uint32_t id = 0;
};

// Takes a record's rows in the order they are made.
class RowSink {
 public:
  // A row of `table`, its cells in the order of the table's columns.
  virtual void row(std::string_view table, std::vector<Cell> cells) = 0;
  // A text the record holds, for `records_fts`: the kind of record ("spell", "weenie"), its ID,
  // the field as its --json document names it ("description", "properties.string.1").
  virtual void text(std::string_view kind, std::uint32_t id, std::string field, std::string content) = 0;

 protected:
  ~RowSink() = default;
};

struct FamilySql {
  // CREATE TABLE statements of the family's tables, each referring to entries(entry); run once,
  // after the tool's own tables.
  std::string_view schema;
  // CREATE INDEX and VIEW statements, run once the rows are in.
  std::string_view finish;
  // The tables it fills, in the order their rows may refer to each other.
  std::span<const std::string_view> tables;
  // Decodes the payload and hands over its rows; a decode failure hands over none.
  quillmere_dat::DatResult<void> (*rows)(std::span<const std::uint8_t> payload, const RecordSource& source,
                                         RowSink& sink);
};

// A value of a --json document as a cell: numbers and booleans as numbers, text as text, null
// (a float that is not finite) as NULL, a list or an object as its compact JSON text.
Cell cell_of(const quillmere_common::json::Value& value);
// A float as --json gives it: REAL, or NULL when it is not finite.
inline Cell real(double v) { return std::isfinite(v) ? Cell{v} : Cell{}; }

}  // namespace quillmere_records::sql
