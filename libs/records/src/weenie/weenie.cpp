#include "quillmere_records/weenie/weenie.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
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

template <class T>
T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Sorted by code, stably, so the later of two equal codes still comes later: by insertion for
// the few records a kind usually has, as stable_sort takes a buffer from the heap.
template <class Records>
void sort_by_code(Records& records) {
  if (records.size() > 32) {
    std::ranges::stable_sort(records, {}, [](const auto& r) { return r.first; });
    return;
  }
  for (std::size_t i = 1; i < records.size(); ++i)
    for (std::size_t j = i; j > 0 && records[j].first < records[j - 1].first; --j) std::swap(records[j], records[j - 1]);
}

// One kind of property: `count` records of a u32 code and a value, stored by `apply` into an
// empty `map`. A map kept sorted appends when codes rise, as written files give them, so one pass
// stores them. Codes in any other order would move the map's tail per insert, quadratic in a count
// the file chooses: at the first code out of order the kind is read again from its start, its
// records sorted by code first.
template <class Map, class Read, class Apply>
ReadResult<void> read_kind(ByteCursor& c, std::uint16_t count, Map& map, std::uint64_t min_size, Read read,
                           Apply apply) {
  // Never more room than the bytes left could fill: a count from the file costs nothing.
  const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(count, c.remaining() / min_size));
  map.reserve(room);
  const ByteCursor start = c;
  std::uint32_t i = 0;
  for (std::uint32_t last = 0; i < count; ++i) {
    QM_TRY(const std::uint32_t code, c.read_u32());
    if (i != 0 && code <= last) break;
    last = code;
    QM_TRY(auto value, read(c));
    apply(code, std::move(value));
  }
  if (i == count) return {};
  c = start;
  map.clear();
  using Value = typename decltype(read(c))::value_type;
  std::vector<std::pair<std::uint32_t, Value>> records;
  records.reserve(room);
  for (i = 0; i < count; ++i) {
    QM_TRY(const std::uint32_t code, c.read_u32());
    QM_TRY(auto value, read(c));
    records.emplace_back(code, std::move(value));
  }
  sort_by_code(records);
  for (auto& [code, value] : records) apply(code, std::move(value));
  return {};
}

// A kind whose values have a fixed size `Raw`. When every record is there, as in any whole file,
// they are read straight from the bytes; a kind cut short goes through the checked reads, which
// fail where it ends.
template <class Raw, class Map, class Apply>
ReadResult<void> read_fixed_kind(ByteCursor& c, Map& map, Apply apply) {
  constexpr std::uint64_t kRecord = 4 + sizeof(Raw);
  QM_TRY(const std::uint16_t count, c.read_u16());
  const auto bytes = c.rest();
  const auto read = [](ByteCursor& r) -> ReadResult<Raw> {
    QM_TRY(auto v, r.read_bytes(sizeof(Raw)));
    return load_le<Raw>(v.data());
  };
  if (bytes.size() / kRecord < count) return read_kind(c, count, map, kRecord, read, apply);
  map.reserve(count);
  const std::uint8_t* p = bytes.data();
  std::uint32_t last = 0;
  for (std::uint32_t i = 0; i < count; ++i, p += kRecord) {
    const auto code = load_le<std::uint32_t>(p);
    if (i != 0 && code <= last) {
      map.clear();
      return read_kind(c, count, map, kRecord, read, apply);
    }
    last = code;
    apply(code, load_le<Raw>(p + 4));
  }
  return c.skip(count * kRecord);
}

// A string property's stored bytes and the padding after it. Padding is to a multiple of 4 of
// the cursor position, not of the record's own offset: a record inside a table aligns to the
// table payload's start.
ReadResult<std::span<const std::uint8_t>> read_padded_string(ByteCursor& c) {
  QM_TRY(auto bytes, utils::read_pstring_bytes(c, 2));
  QM_TRY_VOID(c.align(4));
  return bytes;
}

// Most stored text is ASCII and goes straight from the payload into the map's own memory.
void apply_string(props::WorldObjectProperties& p, std::uint32_t code, std::span<const std::uint8_t> bytes) {
  if (utils::is_ascii(bytes))
    p.apply_raw_string(code, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  else
    p.apply_raw_string(code, utils::decode_stored_text(bytes));
}

// Errors of this module carry no field frames: the reader's own failure is the whole story.
ReadResult<void> read_properties(ByteCursor& c, props::WorldObjectProperties& p) {
  QM_TRY_VOID(read_fixed_kind<std::uint32_t>(
      c, p.ints, [&](std::uint32_t code, std::uint32_t v) { p.apply_raw_int(code, static_cast<std::int32_t>(v)); }));
  QM_TRY_VOID(read_fixed_kind<std::uint64_t>(
      c, p.int64s, [&](std::uint32_t code, std::uint64_t v) { p.apply_raw_int64(code, static_cast<std::int64_t>(v)); }));
  QM_TRY_VOID(read_fixed_kind<std::uint8_t>(
      c, p.bools, [&](std::uint32_t code, std::uint8_t v) { p.apply_raw_bool(code, v != 0); }));
  QM_TRY_VOID(read_fixed_kind<std::uint64_t>(
      c, p.floats, [&](std::uint32_t code, std::uint64_t v) { p.apply_raw_float(code, std::bit_cast<double>(v)); }));
  QM_TRY(const std::uint16_t strings, c.read_u16());
  QM_TRY_VOID(read_kind(c, strings, p.strings, 6, read_padded_string,
                        [&](std::uint32_t code, std::span<const std::uint8_t> v) { apply_string(p, code, v); }));
  QM_TRY_VOID(read_fixed_kind<std::uint32_t>(
      c, p.data_ids, [&](std::uint32_t code, std::uint32_t v) { p.apply_raw_did(code, v); }));
  QM_TRY_VOID(read_fixed_kind<std::uint32_t>(
      c, p.instance_ids, [&](std::uint32_t code, std::uint32_t v) { p.apply_raw_iid(code, v); }));
  return {};
}

ReadResult<void> read_weenie(ByteCursor& c, Weenie& w) {
  QM_TRY(w.class_id, c.read_u32());
  QM_TRY(w.weenie_type, c.read_u32());
  QM_TRY_VOID(c.read_bytes(4));
  return read_properties(c, w.properties);
}

ReadResult<WeenieTable> read_table(std::span<const std::uint8_t> payload) {
  if (payload.size() < 8) return std::unexpected(ReadError::unexpected_eof());
  ByteCursor header(payload);
  WeenieTable table;
  QM_TRY(table.id, header.read_u32());
  QM_TRY(const std::uint16_t count, header.read_u16());
  // At most 65,535 entries, and never more than the payload could hold.
  std::vector<std::pair<std::uint32_t, Weenie>> entries;
  entries.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(count, (payload.size() - 8) / kMinTableEntrySize)));
  // The table's weenies share one arena: a decoder that allocates per property is bound by it.
  auto arena = std::make_shared<props::DecodeArena>(std::min<std::size_t>(payload.size(), std::size_t{1} << 20));
  ByteCursor c(payload, 8);
  for (std::uint32_t i = 0; i < count; ++i) {
    QM_TRY(const std::uint32_t key, c.read_u32());
    // Made in place: a move of a weenie counts its arena's users up and down again.
    auto& w = entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(arena))
                  .second;
    QM_TRY_VOID(read_weenie(c, w));
  }
  arena->seal();
  table.weenies = decltype(table.weenies)::from_items(std::move(entries));
  return table;
}

}  // namespace

DatResult<Weenie> Weenie::decode(std::span<const std::uint8_t> payload) {
  ByteCursor c(payload);
  return decode(c);
}

DatResult<Weenie> Weenie::decode(ByteCursor& cursor) {
  Weenie w;
  if (auto r = read_weenie(cursor, w); !r) return std::unexpected(DatError::bin_read(std::move(r).error()));
  return w;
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
