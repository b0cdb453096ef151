#pragma once
// What changed inside two versions of a decoded record: the spell table, weenie tables and
// standalone weenies, landblock terrain and static objects. Both sides are decoded with the
// record decoders and compared as values, by each family's own diff; the results are plain data,
// rendered as text lines or as JSON by the functions at the end.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere_common/json.hpp"
#include "quillmere_dat/error.hpp"
#include "quillmere_records/landblock/landblock_diff.hpp"
#include "quillmere_records/spell_table/spell_table_diff.hpp"
#include "quillmere_records/weenie/weenie_diff.hpp"

namespace quillmere_records::record_diff {

struct DecodeFailure {
  bool old_side = true;
  std::string_view record;  // "SpellTable", "WeenieTable", "CellLandblock", "LandblockInfo"
  std::string message;      // the first line of the decoder's error
  friend bool operator==(const DecodeFailure&, const DecodeFailure&) = default;
};

using RecordDetail = std::variant<SpellTableDiff, WeenieTableDiff, WeenieDiff, TerrainDiff, LandblockInfoDiff>;

struct RecordChanges {
  std::optional<RecordDetail> detail;   // when both sides decode
  std::vector<DecodeFailure> failures;  // otherwise: the side or sides that did not
  friend bool operator==(const RecordChanges&, const RecordChanges&) = default;
};

// The first line of a decoder's error.
std::string first_line(const quillmere_dat::DatError& err);

// Both sides' decoding as `record`, compared by `diff` when both decoded.
template <class T, class Diff>
RecordChanges compare_decoded(std::string_view record, quillmere_dat::DatResult<T> a, quillmere_dat::DatResult<T> b,
                              Diff&& diff) {
  RecordChanges changes;
  if (!a) changes.failures.push_back({true, record, first_line(a.error())});
  if (!b) changes.failures.push_back({false, record, first_line(b.error())});
  if (a && b) changes.detail = diff(*a, *b);
  return changes;
}

// One line per change, without indentation: "spell 12 added", "spell 3 name: \"A\" -> \"B\"",
// "weenie 4242 ints 25: 10 -> 20", "heights changed: 3 of 81", ... Values as compact JSON.
std::vector<std::string> text_lines(const RecordChanges& changes);

// The changes as one JSON object: "kind" and the kind's own keys, or "errors" when a side did not
// decode.
void write_json(quillmere_common::json::JsonWriter& w, const RecordChanges& changes);

}  // namespace quillmere_records::record_diff
