/*
 * Filters entries by inclusive file ID ranges and type codes, and parses the text forms of both.
 */
#include "quillmere_dat/selection.hpp"

#include <algorithm>

#include "quillmere_dat/provider.hpp"

namespace quillmere_dat {

bool EntrySelection::matches(std::uint32_t file_id, std::uint32_t type_code) const {
  // An empty type list or an empty range list sets no limit. Otherwise the entry must have a
  // listed type and fall within at least one range.
  if (!types_.empty() && std::find(types_.begin(), types_.end(), type_code) == types_.end()) return false;
  if (ranges_.empty()) return true;
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const IdRange& r) { return file_id >= r.first && file_id <= r.last; });
}

std::expected<IdRange, std::string> parse_id_range(std::string_view item) {
  if (item.empty()) return std::unexpected("an empty item");
  const auto dash = item.find('-');
  auto first = parse_id_auto(item.substr(0, dash));
  if (!first) return std::unexpected(first.error().message());
  // Without a dash the item is a single ID, so "5" gives {5, 5}. With a dash the text splits at
  // the first dash.
  if (dash == std::string_view::npos) return IdRange{*first, *first};
  auto last = parse_id_auto(item.substr(dash + 1));
  if (!last) return std::unexpected(last.error().message());
  if (*last < *first) return std::unexpected("the range ends before it starts");
  return IdRange{*first, *last};
}

std::expected<std::uint32_t, std::string> parse_type_code(std::string_view text) {
  // An optional 0x or 0X prefix is removed first. A leading + is refused here, before
  // parse_hex_u32 sees the text.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty() || text.front() == '+') return std::unexpected("not a hexadecimal type code");
  auto code = parse_hex_u32(text);
  if (!code) return std::unexpected(code.error().message());
  return *code;
}

}  // namespace quillmere_dat
