/*
 * Builds JSON value trees for the two landblock records: static objects with their buildings, and
 * terrain cells. The terrain value can embed the static-object value under "info", or set it to
 * null when no info record is given. terrain_value and static_objects_value decode a raw payload
 * and pass the result to the matching value overload. Unsigned fields are widened to uint64,
 * floats to double without rounding, and record IDs are wrapped as FileId values.
 */
#include "quillmere_records/landblock/landblock_value.hpp"

namespace quillmere_records::landblock {

using quillmere_common::json::object;
using quillmere_common::json::Value;

namespace {

// Turns any sized range of unsigned integers into a JSON array of uint64 numbers, in range order.
template <class Range>
Value numbers(const Range& items) {
  Value::Array out;
  out.reserve(items.size());
  // Each element is default-constructed and then switched to the uint64 alternative, which avoids
  // building a temporary Value.
  for (const auto v : items) out.emplace_back().value.emplace<std::uint64_t>(v);
  return Value{std::move(out)};
}

// {"x": .., "y": .., "z": ..}, each float widened exactly.
Value vector_value(const quillmere_common::math::Vector3& v) {
  return object("x", Value{static_cast<double>(v.x)}, "y", Value{static_cast<double>(v.y)}, "z",
                Value{static_cast<double>(v.z)});
}

}  // namespace

// Only each frame's origin is written; orientation is left out of this JSON. The top-level ID
// comes from info_id, so the caller chooses which ID the info is labelled with.
Value value(const LandblockInfo& info, std::uint32_t info_id) {
  Value::Array objects;
  for (const auto& o : info.objects)
    objects.push_back(object("id", Value{Value::FileId{o.id}}, "origin", vector_value(o.frame.origin)));
  Value::Array buildings;
  for (const auto& b : info.buildings)
    buildings.push_back(object("model_id", Value{Value::FileId{b.model_id}}, "origin", vector_value(b.frame.origin),
                               "num_leaves", Value{std::uint64_t{b.num_leaves}}, "portals",
                               Value{std::uint64_t{b.portals.size()}}));
  return object("id", Value{Value::FileId{info_id}}, "num_cells", Value{std::uint64_t{info.num_cells}}, "objects",
                Value{std::move(objects)}, "buildings", Value{std::move(buildings)});
}

// Each heightmap row becomes a nested array. info_id is used only when info is non-null; otherwise
// "info" is null.
Value value(const CellLandblock& cell, std::uint32_t info_id, const LandblockInfo* info) {
  Value::Array rows;
  for (const auto& row : heightmap_rows(cell)) rows.push_back(numbers(row));
  return object("id", Value{Value::FileId{cell.id}}, "has_objects", Value{cell.has_objects != 0}, "terrain",
                numbers(cell.terrain), "height", numbers(cell.height), "heightmap", Value{std::move(rows)}, "info",
                info ? value(*info, info_id) : Value{nullptr});
}

quillmere_dat::DatResult<Value> terrain_value(std::span<const std::uint8_t> payload) {
  auto cell = CellLandblock::decode(payload);
  if (!cell) return std::unexpected(std::move(cell).error());
  // nullptr means terrain-only output, with "info" written as null.
  return value(*cell, static_objects_id(cell->id), nullptr);
}

quillmere_dat::DatResult<Value> static_objects_value(std::span<const std::uint8_t> payload) {
  auto info = LandblockInfo::decode(payload);
  if (!info) return std::unexpected(std::move(info).error());
  // Here the info is labelled with its own decoded ID. The SQL rows use the entry's ID instead.
  return value(*info, info->id);
}

}  // namespace quillmere_records::landblock
