#pragma once
// A landblock as a value: what landblock --json writes and the Python module gives.
#include <cstdint>
#include <span>

#include "quillmere_common/json.hpp"
#include "quillmere_dat/error.hpp"
#include "quillmere_records/landblock/landblock.hpp"

namespace quillmere_records::landblock {

// "id", "has_objects", "terrain", "height", "heightmap" (the grid as the text prints it, north
// first) and "info": the static objects of record `info_id` (its ID, "num_cells", "objects" and
// "buildings"), or null without one.
quillmere_common::json::Value value(const CellLandblock& cell, std::uint32_t info_id, const LandblockInfo* info);
// The static objects alone, under `info_id`: the value of "info" above.
quillmere_common::json::Value value(const LandblockInfo& info, std::uint32_t info_id);

// One payload decoded: a terrain record (its "info" null), or a static-object record under its
// own ID.
quillmere_dat::DatResult<quillmere_common::json::Value> terrain_value(std::span<const std::uint8_t> payload);
quillmere_dat::DatResult<quillmere_common::json::Value> static_objects_value(std::span<const std::uint8_t> payload);

}  // namespace quillmere_records::landblock
