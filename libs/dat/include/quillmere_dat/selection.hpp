#pragma once
// Which entries a whole-container command covers: IDs and inclusive ID ranges, and type codes.
// An empty part selects everything; both given, an entry must match both.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere_dat {

struct IdRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;  // inclusive
};

class EntrySelection {
 public:
  void add_ids(IdRange range) { ranges_.push_back(range); }
  void add_type(std::uint32_t code) { types_.push_back(code); }

  bool selects_all() const { return ranges_.empty() && types_.empty(); }
  bool matches(std::uint32_t file_id, std::uint32_t type_code) const;

 private:
  std::vector<IdRange> ranges_;
  std::vector<std::uint32_t> types_;
};

// One item of an ID list: an ID, or "A-B" with A <= B, each as parse_id_auto reads it. The error
// says what is wrong with the item.
std::expected<IdRange, std::string> parse_id_range(std::string_view item);
// A type code in hexadecimal, with or without "0x": "06", "0x06", "FE01".
std::expected<std::uint32_t, std::string> parse_type_code(std::string_view text);

}  // namespace quillmere_dat
