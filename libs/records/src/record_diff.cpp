/*
 * Turns a RecordChanges result into either text lines or one JSON object. The failures are the
 * sides that did not decode. The optional detail is a variant dispatched with std::visit to the
 * append_lines or write_members overload for its type. The text form always lists the failures
 * before any detail. The JSON form writes the detail when there is one, and the errors array only
 * when there is none.
 */
#include "quillmere_records/record_diff.hpp"

#include <fmt/format.h>

namespace quillmere_records::record_diff {

using quillmere_common::json::JsonWriter;

// Keeps only the text before the first newline; a message with no newline is returned whole.
std::string first_line(const quillmere_dat::DatError& err) {
  std::string text = err.message();
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text;
}

std::vector<std::string> text_lines(const RecordChanges& changes) {
  std::vector<std::string> out;
  for (const auto& f : changes.failures)
    out.push_back(fmt::format("{} side does not decode as {}: {}", f.old_side ? "old" : "new", f.record, f.message));
  if (changes.detail) {
    std::visit([&](const auto& d) { append_lines(out, d); }, *changes.detail);
    // Appears only when a detail exists and nothing at all was produced, meaning there were no
    // failures and the detail added no lines.
    if (out.empty()) out.push_back("no change in the decoded records");
  }
  return out;
}

void write_json(JsonWriter& w, const RecordChanges& changes) {
  w.begin_object();
  // When a detail exists, the failures are left out of the JSON entirely.
  if (changes.detail) {
    std::visit([&](const auto& d) { write_members(w, d); }, *changes.detail);
  } else {
    w.key("errors").begin_array();
    for (const auto& f : changes.failures)
      w.begin_object().member("side", f.old_side ? "old" : "new").member("record", f.record).member("message", f.message).end_object();
    w.end_array();
  }
  w.end_object();
}

}  // namespace quillmere_records::record_diff
