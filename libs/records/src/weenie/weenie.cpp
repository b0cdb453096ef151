#include "quillmere_records/weenie/weenie.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

// One kind of property: `count` records of a u32 code and a value, stored by `apply`. A map kept
// sorted appends when codes rise, as written files give them; codes in any other order would move
// the map's tail per insert, quadratic in a count the file chooses. So a first pass over a copy of
// the cursor checks the order, and records out of order are sorted by code first, stably, so the
// later of two equal codes still wins.
template <class Map, class Read, class Skip, class Apply>
ReadResult<void> read_kind(ByteCursor& c, Map& map, std::uint64_t min_size, Read read, Skip skip, Apply apply) {
  QM_TRY(const std::uint16_t count, c.read_u16());
  // Never more room than the bytes left could fill: a count from the file costs nothing.
  const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(count, c.remaining() / min_size));
  bool rising = true;
  ByteCursor probe = c;
  for (std::uint32_t i = 0, last = 0; i < count; ++i) {
    auto code = probe.read_u32();
    if (!code) break;  // the read below reports it
    if (i != 0 && *code <= last) {
      rising = false;
      break;
    }
    last = *code;
    if (!skip(probe)) break;
  }
  if (rising) {
    map.reserve(map.size() + room);
    for (std::uint32_t i = 0; i < count; ++i) {
      QM_TRY(const std::uint32_t code, c.read_u32());
      QM_TRY(auto value, read(c));
      apply(code, std::move(value));
    }
    return {};
  }
  using Value = typename decltype(read(c))::value_type;
  std::vector<std::pair<std::uint32_t, Value>> records;
  records.reserve(room);
  for (std::uint32_t i = 0; i < count; ++i) {
    QM_TRY(const std::uint32_t code, c.read_u32());
    QM_TRY(auto value, read(c));
    records.emplace_back(code, std::move(value));
  }
  std::ranges::stable_sort(records, {}, &std::pair<std::uint32_t, Value>::first);
  map.reserve(map.size() + records.size());
  for (auto& [code, value] : records) apply(code, std::move(value));
  return {};
}

// A skip of a fixed-size value.
template <std::uint64_t N>
bool skip_fixed(ByteCursor& c) {
  return c.skip(N).has_value();
}

// A string property's value and the padding after it.
ReadResult<std::string> read_padded_string(ByteCursor& c) {
  QM_TRY(std::string value, utils::read_pstring(c, 2));
  QM_TRY_VOID(c.align(4));
  return value;
}

bool skip_padded_string(ByteCursor& c) {
  auto n = c.read_u16();
  return n && c.skip(*n) && c.align(4);
}

// Errors of this module carry no field frames: the reader's own failure is the whole story.
ReadResult<void> read_properties(ByteCursor& c, props::WorldObjectProperties& p) {
  QM_TRY_VOID(read_kind(
      c, p.ints, 8, [](ByteCursor& r) { return r.read_i32(); }, skip_fixed<4>,
      [&](std::uint32_t code, std::int32_t v) { p.apply_raw_int(code, v); }));
  QM_TRY_VOID(read_kind(
      c, p.int64s, 12, [](ByteCursor& r) { return r.read_i64(); }, skip_fixed<8>,
      [&](std::uint32_t code, std::int64_t v) { p.apply_raw_int64(code, v); }));
  QM_TRY_VOID(read_kind(
      c, p.bools, 5, [](ByteCursor& r) { return r.read_u8(); }, skip_fixed<1>,
      [&](std::uint32_t code, std::uint8_t v) { p.apply_raw_bool(code, v != 0); }));
  QM_TRY_VOID(read_kind(
      c, p.floats, 12, [](ByteCursor& r) { return r.read_f64(); }, skip_fixed<8>,
      [&](std::uint32_t code, double v) { p.apply_raw_float(code, v); }));
  // Padding to a multiple of 4 of the cursor position, not of the record's own offset: a record
  // inside a table aligns to the table payload's start. The skip may pass the end.
  QM_TRY_VOID(read_kind(
      c, p.strings, 6,
      read_padded_string, skip_padded_string,
      [&](std::uint32_t code, std::string v) { p.apply_raw_string(code, std::move(v)); }));
  QM_TRY_VOID(read_kind(
      c, p.data_ids, 8, [](ByteCursor& r) { return r.read_u32(); }, skip_fixed<4>,
      [&](std::uint32_t code, std::uint32_t v) { p.apply_raw_did(code, v); }));
  QM_TRY_VOID(read_kind(
      c, p.instance_ids, 8, [](ByteCursor& r) { return r.read_u32(); }, skip_fixed<4>,
      [&](std::uint32_t code, std::uint32_t v) { p.apply_raw_iid(code, v); }));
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
