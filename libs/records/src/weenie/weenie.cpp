#include "quillmere_records/weenie/weenie.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quillmere_dat/text.hpp"

namespace quillmere_records::weenie {

using quillmere_dat::ByteCursor;
using quillmere_dat::DatError;
using quillmere_dat::DatResult;
using quillmere_dat::ReadError;
using quillmere_dat::ReadResult;
namespace utils = quillmere_dat::utils;

namespace props = quillmere_common::properties;

namespace {

// The smallest record: 12 header bytes and seven empty counts.
constexpr std::uint64_t kMinWeenieSize = 12 + 7 * 2;
constexpr std::uint64_t kMinTableEntrySize = 4 + kMinWeenieSize;

// Room for the properties a count announces, as many as the bytes left could hold at
// `record_size` each: a count is read from the file, and a lying one costs nothing.
template <class Map>
void reserve_for(Map& map, std::uint16_t count, const ByteCursor& c, std::uint64_t record_size) {
  map.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, c.remaining() / record_size)));
}

// Errors of this module carry no field frames: the reader's own failure is the whole story.
ReadResult<void> read_properties(ByteCursor& c, props::WorldObjectProperties& p) {
  QM_TRY(const std::uint16_t num_ints, c.read_u16());
  reserve_for(p.ints, num_ints, c, 8);
  for (std::uint32_t i = 0; i < num_ints; ++i) {
    QM_TRY(const std::uint32_t code, c.read_u32());
    QM_TRY(const std::int32_t value, c.read_i32());
    p.apply_raw_int(code, value);
  }
  QM_TRY(const std::uint16_t num_int64s, c.read_u16());
  reserve_for(p.int64s, num_int64s, c, 12);
  for (std::uint32_t i = 0; i < num_int64s; ++i) {
    QM_TRY(const std::uint32_t code, c.read_u32());
    QM_TRY(const std::int64_t value, c.read_i64());
    p.apply_raw_int64(code, value);
  }
  QM_TRY(const std::uint16_t num_bools, c.read_u16());
  reserve_for(p.bools, num_bools, c, 5);
  for (std::uint32_t i = 0; i < num_bools; ++i) {
    QM_TRY(const std::uint32_t code, c.read_u32());
    QM_TRY(const std::uint8_t value, c.read_u8());
    p.apply_raw_bool(code, value != 0);
  }
  QM_TRY(const std::uint16_t num_floats, c.read_u16());
  reserve_for(p.floats, num_floats, c, 12);
  for (std::uint32_t i = 0; i < num_floats; ++i) {
    QM_TRY(const std::uint32_t code, c.read_u32());
    QM_TRY(const double value, c.read_f64());
    p.apply_raw_float(code, value);
  }
  QM_TRY(const std::uint16_t num_strings, c.read_u16());
  reserve_for(p.strings, num_strings, c, 6);
  for (std::uint32_t i = 0; i < num_strings; ++i) {
    QM_TRY(const std::uint32_t code, c.read_u32());
    QM_TRY(std::string value, utils::read_pstring(c, 2));
    p.apply_raw_string(code, std::move(value));
    // Padding to a multiple of 4 of the cursor position, not of the record's own offset: a
    // record inside a table aligns to the table payload's start. The skip may pass the end.
    QM_TRY_VOID(c.align(4));
  }
  QM_TRY(const std::uint16_t num_dids, c.read_u16());
  reserve_for(p.data_ids, num_dids, c, 8);
  for (std::uint32_t i = 0; i < num_dids; ++i) {
    QM_TRY(const std::uint32_t code, c.read_u32());
    QM_TRY(const std::uint32_t value, c.read_u32());
    p.apply_raw_did(code, value);
  }
  QM_TRY(const std::uint16_t num_iids, c.read_u16());
  reserve_for(p.instance_ids, num_iids, c, 8);
  for (std::uint32_t i = 0; i < num_iids; ++i) {
    QM_TRY(const std::uint32_t code, c.read_u32());
    QM_TRY(const std::uint32_t value, c.read_u32());
    p.apply_raw_iid(code, value);
  }
  return {};
}

ReadResult<Weenie> read_weenie(ByteCursor& c) {
  Weenie w;
  QM_TRY(w.class_id, c.read_u32());
  QM_TRY(w.weenie_type, c.read_u32());
  QM_TRY_VOID(c.read_bytes(4));
  QM_TRY_VOID(read_properties(c, w.properties));
  return w;
}

ReadResult<WeenieTable> read_table(std::span<const std::uint8_t> payload) {
  if (payload.size() < 8) return std::unexpected(ReadError::unexpected_eof());
  ByteCursor header(payload);
  WeenieTable table;
  QM_TRY(table.id, header.read_u32());
  QM_TRY(const std::uint16_t count, header.read_u16());
  // At most 65,535 entries, and never more than the payload could hold.
  table.weenies.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(count, (payload.size() - 8) / kMinTableEntrySize)));
  ByteCursor c(payload, 8);
  for (std::uint32_t i = 0; i < count; ++i) {
    QM_TRY(const std::uint32_t key, c.read_u32());
    QM_TRY(Weenie w, read_weenie(c));
    table.weenies.insert_or_assign(key, std::move(w));
  }
  return table;
}

}  // namespace

DatResult<Weenie> Weenie::decode(std::span<const std::uint8_t> payload) {
  ByteCursor c(payload);
  return decode(c);
}

DatResult<Weenie> Weenie::decode(ByteCursor& cursor) {
  auto w = read_weenie(cursor);
  if (!w) return std::unexpected(DatError::bin_read(std::move(w).error()));
  return std::move(*w);
}

std::optional<std::string_view> Weenie::name() const {
  auto it = properties.strings.find(props::PropertyString::Name);
  if (it == properties.strings.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::uint32_t> Weenie::icon_id() const {
  auto it = properties.data_ids.find(props::PropertyDataId::Icon);
  if (it == properties.data_ids.end()) return std::nullopt;
  return it->second;
}

DatResult<Weenie> whole_weenie(std::span<const std::uint8_t> payload) {
  ByteCursor cursor(payload);
  auto w = Weenie::decode(cursor);
  if (w && cursor.position() != payload.size())
    return std::unexpected(DatError::other(fmt::format("{} bytes follow the weenie record", payload.size() - cursor.position())));
  return w;
}

DatResult<WeenieTable> WeenieTable::decode(std::span<const std::uint8_t> payload) {
  auto t = read_table(payload);
  if (!t) return std::unexpected(DatError::bin_read(std::move(t).error()));
  return std::move(*t);
}

}  // namespace quillmere_records::weenie
