// Compares two arbitrary payloads as each record kind diff --records decodes, and renders the
// result as text and JSON. The input is a 4-byte length of the old payload, the old payload, and
// the new payload.
#include <cstring>
#include <string>

#include "quillmere_common/json.hpp"
#include "quillmere_records/record_diff.hpp"
#include "quillmere_records/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rd = quillmere_records::record_diff;
  if (size < 4) return 0;
  std::uint32_t old_size;
  std::memcpy(&old_size, data, 4);
  const std::span<const std::uint8_t> rest(data + 4, size - 4);
  const std::size_t split = std::min<std::size_t>(old_size, rest.size());
  for (const auto& family : quillmere_records::kRecordFamilies) {
    const auto changes = family.compare(rest.first(split), rest.subspan(split));
    (void)rd::text_lines(changes);
    std::string out;
    quillmere_common::json::JsonWriter w(out);
    rd::write_json(w, changes);
  }
  return 0;
}
