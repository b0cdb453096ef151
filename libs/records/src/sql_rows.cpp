/*
 * Turns one JSON value into an SQL cell. Strings and signed numbers pass through, unsigned numbers
 * are cast to signed 64-bit, booleans become 1 or 0, and null or a file ID with no id gives an
 * empty cell.
 */
#include "quillmere_records/sql_rows.hpp"

namespace quillmere_records::sql {

using quillmere_common::json::Value;

Cell cell_of(const Value& value) {
  return std::visit(
      [&](const auto& v) -> Cell {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, std::uint64_t>) return static_cast<std::int64_t>(v);
        else if constexpr (std::is_same_v<T, std::int64_t>) return v;
        else if constexpr (std::is_same_v<T, double>) return real(v);
        else if constexpr (std::is_same_v<T, bool>) return std::int64_t{v ? 1 : 0};
        else if constexpr (std::is_same_v<T, std::nullptr_t>) return Cell{};
        else if constexpr (std::is_same_v<T, Value::FileId>) return v.id ? Cell{std::int64_t{*v.id}} : Cell{};
        else {
          // Every other kind of value ends up here and is stored as its compact JSON text in one
          // string cell.
          std::string out;
          quillmere_common::json::JsonWriter w(out, quillmere_common::json::JsonWriter::Style::Compact);
          quillmere_common::json::write_value(w, value);
          return out;
        }
      },
      value.value);
}

}  // namespace quillmere_records::sql
