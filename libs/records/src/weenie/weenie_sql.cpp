// Weenies in SQL: one row per weenie (a table's, or a standalone record's) and one per property,
// its value in the column of its type, its key named where the tool knows the name.
#include "quillmere_records/weenie/weenie_sql.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quillmere_records/weenie/weenie.hpp"

namespace quillmere_records::weenie {

namespace {

using sql::Cell;

constexpr std::string_view kTables[] = {"weenies", "weenie_properties"};

constexpr std::string_view kSchema = R"(
CREATE TABLE weenies(
  weenie INTEGER PRIMARY KEY,
  entry INTEGER NOT NULL REFERENCES entries(entry),
  table_key INTEGER,
  class_id INTEGER NOT NULL,
  class_id_hex TEXT NOT NULL,
  weenie_type INTEGER NOT NULL,
  name TEXT,
  icon_id INTEGER);
CREATE TABLE weenie_properties(
  weenie INTEGER NOT NULL REFERENCES weenies(weenie),
  class_id INTEGER NOT NULL,
  key_set TEXT NOT NULL,
  code INTEGER NOT NULL,
  key_name TEXT,
  value_int INTEGER,
  value_real REAL,
  value_text TEXT,
  PRIMARY KEY(weenie, key_set, code));
)";

constexpr std::string_view kFinish = R"(
CREATE INDEX weenies_by_class_id ON weenies(class_id);
CREATE INDEX weenies_by_entry ON weenies(entry);
CREATE INDEX weenie_properties_by_class_id ON weenie_properties(class_id);
CREATE INDEX weenie_properties_by_code ON weenie_properties(key_set, code);
CREATE VIEW weenie_properties_named AS
  SELECT w.weenie, w.class_id, w.name AS weenie_name, p.key_set, p.code, p.key_name,
         coalesce(p.value_int, p.value_real, p.value_text) AS value
  FROM weenies w JOIN weenie_properties p ON p.weenie = w.weenie;
)";

// The names the tool gives property keys: string 1 and data ID 8, as `weenie` prints them.
std::optional<std::string> key_name(std::string_view set, std::uint32_t code) {
  if (set == "string" && code == 1) return "name";
  if (set == "data_id" && code == 8) return "icon_id";
  return std::nullopt;
}

// A weenie's row (its `weenie` NULL: SQLite numbers it) and its properties' rows, which refer
// to it by that number.
class WeenieRows {
 public:
  explicit WeenieRows(sql::RowSink& sink) : sink_(sink) {}

  void add(const Weenie& w, std::optional<std::uint32_t> table_key) {
    const auto name = w.name();
    const auto icon = w.icon_id();
    sink_.row("weenies", {Cell{}, Cell{sql::kEntry}, table_key ? Cell{std::int64_t{*table_key}} : Cell{},
                          Cell{std::int64_t{w.class_id}}, Cell{fmt::format("{:08X}", w.class_id)},
                          Cell{std::int64_t{w.weenie_type}}, name ? Cell{std::string(*name)} : Cell{},
                          icon ? Cell{std::int64_t{*icon}} : Cell{}});
    const auto& p = w.properties;
    const auto code = [](auto key) { return static_cast<std::uint32_t>(key); };
    for (const auto& [k, v] : p.ints) property(w, "int", code(k), kInt, Cell{std::int64_t{v}});
    for (const auto& [k, v] : p.int64s) property(w, "int64", code(k), kInt, Cell{v});
    for (const auto& [k, v] : p.bools) property(w, "bool", code(k), kInt, Cell{std::int64_t{v ? 1 : 0}});
    for (const auto& [k, v] : p.floats) property(w, "float", code(k), kReal, sql::real(v));
    for (const auto& [k, v] : p.strings) {
      property(w, "string", code(k), kText, Cell{std::string(v)});
      sink_.text("weenie", w.class_id, fmt::format("properties.string.{}", code(k)), std::string(v));
    }
    for (const auto& [k, v] : p.data_ids) property(w, "data_id", code(k), kInt, Cell{std::int64_t{v}});
    for (const auto& [k, v] : p.instance_ids) property(w, "instance_id", code(k), kInt, Cell{std::int64_t{v}});
  }

 private:
  // The value columns, in order: value_int, value_real, value_text.
  enum Column : std::size_t { kInt, kReal, kText };

  void property(const Weenie& w, std::string_view set, std::uint32_t code, Column column, Cell value) {
    const auto name = key_name(set, code);
    std::vector<Cell> cells{sql::RowOf{"weenies"}, Cell{std::int64_t{w.class_id}}, Cell{std::string(set)},
                            Cell{std::int64_t{code}}, name ? Cell{*name} : Cell{}, Cell{}, Cell{}, Cell{}};
    cells[5 + column] = std::move(value);
    sink_.row("weenie_properties", std::move(cells));
  }

  sql::RowSink& sink_;
};

quillmere_dat::DatResult<void> weenie_rows(std::span<const std::uint8_t> payload, const sql::RecordSource&,
                                           sql::RowSink& sink) {
  WeenieRows rows(sink);
  // As payload_value reads it: a standalone weenie when it fills the payload, else a table.
  if (auto w = whole_weenie(payload)) {
    rows.add(*w, std::nullopt);
    return {};
  }
  auto table = WeenieTable::decode(payload);
  if (!table) return std::unexpected(std::move(table).error());
  std::vector<std::uint32_t> keys;
  keys.reserve(table->weenies.size());
  for (const auto& [k, w] : table->weenies) keys.push_back(k);
  std::ranges::sort(keys);
  for (const auto k : keys) rows.add(table->weenies.at(k), k);
  return {};
}

}  // namespace

const sql::FamilySql kWeenieSql{kSchema, kFinish, kTables, &weenie_rows};

}  // namespace quillmere_records::weenie
