#pragma once
// Object templates (weenies) and the tables that hold them.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "quillmere_common/properties/sorted_map.hpp"
#include "quillmere_common/properties/storage.hpp"
#include "quillmere_dat/byte_cursor.hpp"
#include "quillmere_dat/error.hpp"

namespace quillmere_records::weenie {

struct Weenie {
  std::uint32_t class_id = 0;
  std::uint32_t weenie_type = 0;
  quillmere_common::properties::WorldObjectProperties properties;

  Weenie() = default;
  // Properties kept in `arena`, as a table's weenies are.
  explicit Weenie(std::shared_ptr<quillmere_common::properties::DecodeArena> arena) : properties(std::move(arena)) {}

  // One record from the start of `payload`; bytes after it are ignored.
  static quillmere_dat::DatResult<Weenie> decode(std::span<const std::uint8_t> payload);
  // One record at the cursor, leaving the cursor just after it. String padding is aligned on
  // the cursor position, i.e. relative to the start of the payload the cursor runs over. On
  // failure the cursor is left where the failing read stopped.
  static quillmere_dat::DatResult<Weenie> decode(quillmere_dat::ByteCursor& cursor);

  // String property 1.
  std::optional<std::string_view> name() const;
  // Data-ID property 8.
  std::optional<std::uint32_t> icon_id() const;

  friend bool operator==(const Weenie&, const Weenie&) = default;
};

// A weenie record that fills the whole payload: what a standalone weenie is, and what a weenie
// table with entries practically never is. Bytes after the record fail it.
quillmere_dat::DatResult<Weenie> whole_weenie(std::span<const std::uint8_t> payload);

struct WeenieTable {
  // Keyed by the value stored before each record; in rising key order.
  quillmere_common::properties::SortedMap<std::uint32_t, Weenie> weenies;
  std::uint32_t id = 0;

  // u32 id, u16 entry count, 2 unused bytes, then (u32 key, weenie) entries. A repeated key keeps
  // the later weenie; any failure fails the whole table.
  static quillmere_dat::DatResult<WeenieTable> decode(std::span<const std::uint8_t> payload);
};

}  // namespace quillmere_records::weenie
