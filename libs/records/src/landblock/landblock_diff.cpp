/*
 * Compares two versions of a cell landblock or of landblock info and reports the result as text
 * lines or as JSON members. A terrain diff keeps changed id and has_objects values plus counts of
 * grid positions whose height byte or terrain word differs. An info diff keeps changed id and
 * num_cells, the objects and buildings found on only one side, and a count of restriction entries
 * that differ. compare_terrain and compare_landblock_info decode both payloads and build the diff
 * through compare_decoded under the record's name.
 */
#include "quillmere_records/landblock/landblock_diff.hpp"

#include <fmt/format.h>

#include "quillmere_common/math.hpp"
#include "quillmere_records/record_diff.hpp"

namespace quillmere_records::record_diff {

namespace lb = landblock;
using quillmere_common::json::JsonWriter;

namespace {

// The ID is written as eight uppercase hex digits, so 0x1A becomes "0000001A at " followed by the
// origin's text.
std::string object_text(const lb::Stab& s) {
  return fmt::format("{:08X} at {}", s.id, quillmere_common::math::debug_text(s.frame.origin));
}
std::string building_text(const lb::BuildInfo& b) {
  return fmt::format("model {:08X} at {}", b.model_id, quillmere_common::math::debug_text(b.frame.origin));
}

// The coordinates are widened to double and written as a nested "origin" object.
void origin_json(JsonWriter& w, const quillmere_common::math::Vector3& v) {
  w.key("origin").begin_object();
  w.member("x", static_cast<double>(v.x)).member("y", static_cast<double>(v.y)).member("z", static_cast<double>(v.z));
  w.end_object();
}

void objects_json(JsonWriter& w, std::string_view name, const std::vector<lb::Stab>& items) {
  w.key(name).begin_array();
  for (const auto& s : items) {
    w.begin_object().id_members("id", s.id);
    origin_json(w, s.frame.origin);
    w.end_object();
  }
  w.end_array();
}

void buildings_json(JsonWriter& w, std::string_view name, const std::vector<lb::BuildInfo>& items) {
  w.key(name).begin_array();
  for (const auto& b : items) {
    w.begin_object().id_members("model_id", b.model_id);
    origin_json(w, b.frame.origin);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

TerrainDiff diff_terrain(const lb::CellLandblock& a, const lb::CellLandblock& b) {
  TerrainDiff d;
  add_if_changed(d.fields, "id", u64(a.id), u64(b.id));
  add_if_changed(d.fields, "has_objects", u64(a.has_objects), u64(b.has_objects));
  for (std::size_t i = 0; i < lb::kGridVertices; ++i) {
    // A bool adds 0 or 1, so each count is the number of grid positions that differ, from zero up
    // to kGridVertices.
    d.heights_changed += a.height[i] != b.height[i];
    d.terrain_changed += a.terrain[i] != b.terrain[i];
  }
  return d;
}

LandblockInfoDiff diff_landblock_info(const lb::LandblockInfo& a, const lb::LandblockInfo& b) {
  LandblockInfoDiff d;
  add_if_changed(d.fields, "id", u64(a.id), u64(b.id));
  add_if_changed(d.fields, "num_cells", u64(a.num_cells), u64(b.num_cells));
  // The argument order sets the direction: objects in the new record that are unmatched in the old
  // one count as added, and the reverse count as removed.
  d.objects_added = unmatched(b.objects, a.objects);
  d.objects_removed = unmatched(a.objects, b.objects);
  d.buildings_added = unmatched(b.buildings, a.buildings);
  d.buildings_removed = unmatched(a.buildings, b.buildings);
  // A missing restriction table compares as a default one, so a table present on only one side
  // contributes through the one-sided callbacks; kNone is static, so the references x and y stay
  // valid.
  static const lb::RestrictionTable kNone;
  const auto& x = a.restriction_tables ? *a.restriction_tables : kNone;
  const auto& y = b.restriction_tables ? *b.restriction_tables : kNone;
  // Each of the first two callbacks adds one for every key it is given, and the third adds one
  // only when the two values differ.
  merge_keys(
      x.tables, y.tables, [&](std::uint32_t) { ++d.restrictions_changed; }, [&](std::uint32_t) { ++d.restrictions_changed; },
      [&](std::uint32_t, std::uint32_t u, std::uint32_t v) { d.restrictions_changed += u != v; });
  return d;
}

void append_lines(std::vector<std::string>& out, const TerrainDiff& d) {
  value_lines(out, "", d.fields);
  // The height and terrain lines are always written, even when a count is 0.
  out.push_back(fmt::format("heights changed: {} of {}", d.heights_changed, lb::kGridVertices));
  out.push_back(fmt::format("terrain changed: {} of {}", d.terrain_changed, lb::kGridVertices));
}

void append_lines(std::vector<std::string>& out, const LandblockInfoDiff& d) {
  value_lines(out, "", d.fields);
  for (const auto& s : d.objects_added) out.push_back("object added: " + object_text(s));
  for (const auto& s : d.objects_removed) out.push_back("object removed: " + object_text(s));
  for (const auto& b : d.buildings_added) out.push_back("building added: " + building_text(b));
  for (const auto& b : d.buildings_removed) out.push_back("building removed: " + building_text(b));
  // The restriction line is written only when the count is not zero.
  if (d.restrictions_changed) out.push_back(fmt::format("restriction table entries changed: {}", d.restrictions_changed));
}

void write_members(JsonWriter& w, const TerrainDiff& d) {
  // "kind" comes first, so a reader can tell a terrain diff from an info diff before the other
  // members.
  w.member("kind", "landblock");
  value_changes(w, d.fields);
  w.member("heights_changed", d.heights_changed).member("terrain_changed", d.terrain_changed);
}

void write_members(JsonWriter& w, const LandblockInfoDiff& d) {
  w.member("kind", "landblock_info");
  value_changes(w, d.fields);
  objects_json(w, "objects_added", d.objects_added);
  objects_json(w, "objects_removed", d.objects_removed);
  buildings_json(w, "buildings_added", d.buildings_added);
  buildings_json(w, "buildings_removed", d.buildings_removed);
  w.member("restrictions_changed", d.restrictions_changed);
}

// Both payloads are decoded before compare_decoded runs, and the lambda builds the detail only
// from the two decoded cells.
RecordChanges compare_terrain(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return compare_decoded("CellLandblock", lb::CellLandblock::decode(a), lb::CellLandblock::decode(b),
                         [](const auto& x, const auto& y) { return RecordDetail{diff_terrain(x, y)}; });
}

RecordChanges compare_landblock_info(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return compare_decoded("LandblockInfo", lb::LandblockInfo::decode(a), lb::LandblockInfo::decode(b),
                         [](const auto& x, const auto& y) { return RecordDetail{diff_landblock_info(x, y)}; });
}

}  // namespace quillmere_records::record_diff
