#pragma once
// What changed inside two versions of a landblock's terrain record or its static-object record.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quillmere_common/json.hpp"
#include "quillmere_records/diff_values.hpp"
#include "quillmere_records/landblock/landblock.hpp"

namespace quillmere_records::record_diff {

struct TerrainDiff {
  std::vector<ValueChange> fields;  // id, has_objects
  std::uint32_t heights_changed = 0;
  std::uint32_t terrain_changed = 0;
  friend bool operator==(const TerrainDiff&, const TerrainDiff&) = default;
};

TerrainDiff diff_terrain(const landblock::CellLandblock& old_block, const landblock::CellLandblock& new_block);

// Objects and buildings compare as whole values; each one that has no equal on the other side
// (counting repeats) is added or removed, in record order.
struct LandblockInfoDiff {
  std::vector<ValueChange> fields;  // id, num_cells
  std::vector<landblock::Stab> objects_added, objects_removed;
  std::vector<landblock::BuildInfo> buildings_added, buildings_removed;
  std::uint32_t restrictions_changed = 0;  // restriction-table keys added, removed or revalued
  friend bool operator==(const LandblockInfoDiff&, const LandblockInfoDiff&) = default;
};

LandblockInfoDiff diff_landblock_info(const landblock::LandblockInfo& old_info,
                                      const landblock::LandblockInfo& new_info);

// "heights changed: 3 of 81", "object added: 01000001 at (1, 2, 3)", ...
void append_lines(std::vector<std::string>& out, const TerrainDiff& d);
void append_lines(std::vector<std::string>& out, const LandblockInfoDiff& d);
// "kind": "landblock" or "landblock_info" and the diff's keys.
void write_members(quillmere_common::json::JsonWriter& w, const TerrainDiff& d);
void write_members(quillmere_common::json::JsonWriter& w, const LandblockInfoDiff& d);

struct RecordChanges;
// Both payloads decoded as terrain records, or as static-object records, and compared.
RecordChanges compare_terrain(std::span<const std::uint8_t> old_payload, std::span<const std::uint8_t> new_payload);
RecordChanges compare_landblock_info(std::span<const std::uint8_t> old_payload,
                                     std::span<const std::uint8_t> new_payload);

}  // namespace quillmere_records::record_diff
