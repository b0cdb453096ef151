/*
 * Supplies the `Container` base defaults, which are built on `read_payload` or fail with
 * `not_a_file`. It also lists the two standard container kinds and implements `Provider::open`,
 * which picks a kind for a path. Alongside these are helpers that name entries and namespaces and
 * parse ids. Provider lookups go through the held container's `find` and `read_payload`.
 */
#include "quillmere_dat/provider.hpp"

#include <fmt/format.h>

#include "quillmere_dat/archive/qma_container.hpp"
#include "quillmere_dat/dat_container.hpp"
#include "quillmere_dat/quoting.hpp"

namespace quillmere_dat {

using archive::QmaContainer;
using archive::QmaReader;

namespace {

// Only ASCII letters are lowered, so `A.DAT` gives `dat`.
std::string lowered_extension(const std::filesystem::path& path) {
  auto ext = path.filename().extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  for (auto& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return ext;
}

// Wraps a reader's result in the container type `Kind`, or turns its error into a chain.
template <class Kind, class Reader>
ChainResult<std::unique_ptr<const Container>> as_container(DatResult<Reader> r) {
  if (!r) return std::unexpected(ErrorChain::from(r.error()));
  return std::make_unique<const Kind>(std::move(*r));
}

template <class Kind, class Reader>
ChainResult<std::unique_ptr<const Container>> open_as(const std::filesystem::path& path) {
  return as_container<Kind>(Reader::open(path));
}

ChainResult<std::unique_ptr<const Container>> open_qma_file(utils::File file) {
  return as_container<QmaContainer>(QmaReader::from_source(std::move(file)));
}
ChainResult<std::unique_ptr<const Container>> open_dat_file(utils::File file) {
  return as_container<DatContainer>(DatDatabase::from_file(std::move(file)));
}

constexpr ContainerKind kStandardKinds[] = {
    {"qma", open_as<QmaContainer, QmaReader>, "QMA", open_qma_file},
    {"dat", open_as<DatContainer, DatDatabase>, "DAT", open_dat_file},
};

DatError not_a_file() { return DatError::other("the container is not a file"); }

}  // namespace

// Loads the whole payload into memory, then passes it to the sink once.
DatResult<void> Container::read_payload_to(const Entry& entry, const PayloadSink& sink,
                                           archive::Decompressor* ctx) const {
  auto payload = read_payload(entry, ctx);
  if (!payload) return std::unexpected(std::move(payload).error());
  return sink(*payload);
}

// Ignores the stored bytes and reads the payload again.
DatResult<std::optional<std::vector<std::uint8_t>>> Container::payload_from_stored(
    const Entry& entry, std::span<const std::uint8_t>, archive::Decompressor* ctx) const {
  auto payload = read_payload(entry, ctx);
  if (!payload) return std::unexpected(std::move(payload).error());
  return std::optional(std::move(*payload));
}

// Reads the whole payload, then keeps only its first `n` bytes.
DatResult<std::vector<std::uint8_t>> Container::payload_head(const Entry& entry, std::size_t n,
                                                             archive::Decompressor* ctx) const {
  auto payload = read_payload(entry, ctx);
  if (payload && payload->size() > n) payload->resize(n);
  return payload;
}

std::optional<KnownPayload> Container::known_payload(const Entry&) const { return std::nullopt; }

DatResult<std::vector<Extent>> Container::stored_extents(const Entry&) const { return std::unexpected(not_a_file()); }

DatResult<void> Container::layout_extents(const ExtentSink&) const { return std::unexpected(not_a_file()); }

// Fills `out` from the entry's extents in order, for a container backed by a file. An empty `out`
// returns the extents without reading. Extent lengths must sum to `out.size()`: extents of 100 and
// 28 bytes fill a 128-byte buffer.
DatResult<std::vector<Extent>> Container::read_stored(const Entry& entry, std::span<std::uint8_t> out,
                                                      std::vector<Extent>*) const {
  if (!file()) return std::unexpected(not_a_file());
  auto extents = stored_extents(entry);
  if (!extents || out.empty()) return extents;
  std::uint64_t total = 0;
  for (const auto& e : *extents) total += e.length;
  if (total != out.size())
    return std::unexpected(DatError::corruption(
        fmt::format("its stored bytes lie in {} bytes, not the stored size {}", total, out.size())));
  std::size_t at = 0;
  for (const auto& e : *extents) {
    if (auto r = utils::read_exact_at_compat(*file(), out.subspan(at, e.length), e.offset); !r)
      return std::unexpected(DatError::io(r.error()));
    at += e.length;
  }
  return extents;
}

DatResult<void> Container::shared_layout_extents(const ExtentSink& sink) const { return layout_extents(sink); }

// The kind label is followed by each named group's label, separated by spaces.
std::string Container::dataset() const {
  std::string name(kind_label());
  for (const auto& group : namespaces())
    if (group.ns) name += fmt::format(" {}", group.ns->as_str());
  return name;
}

std::span<const ContainerKind> standard_container_kinds() { return kStandardKinds; }

// Tries, in order: a kind whose `names` accepts the path (using `open_recorded` when asked and
// present), a kind matching the lowered extension, then a sibling file with each kind's extension
// in turn. The first match is opened, and its error, if any, is returned without trying further
// kinds.
ChainResult<Provider> Provider::open(const std::filesystem::path& path, std::span<const ContainerKind> kinds,
                                     Opening opening) {
  auto opened = [](ChainResult<std::unique_ptr<const Container>> c, std::filesystem::path from) -> ChainResult<Provider> {
    if (!c) return std::unexpected(std::move(c).error());
    Provider provider(std::move(*c));
    provider.path_ = std::move(from);
    return provider;
  };
  for (const auto& kind : kinds)
    if (kind.names && kind.names(path))
      return opened(opening == Opening::Recorded && kind.open_recorded ? kind.open_recorded(path) : kind.open(path), path);
  const auto ext = lowered_extension(path);
  for (const auto& kind : kinds)
    if (!kind.extension.empty() && ext == kind.extension) return opened(kind.open(path), path);
  std::error_code ec;
  std::vector<std::string_view> extensions;
  for (const auto& kind : kinds) {
    if (kind.extension.empty()) continue;
    extensions.push_back(kind.extension);
    auto other = path;
    other.replace_extension(kind.extension);
    // A failed existence check leaves `ec` set and counts as absent.
    if (std::filesystem::exists(other, ec)) return opened(kind.open(other), other);
  }
  std::string expected;
  for (std::size_t i = 0; i < extensions.size(); ++i)
    expected += fmt::format("{}.{}", i == 0 ? "" : i + 1 == extensions.size() ? " or " : ", ", extensions[i]);
  return std::unexpected(
      ErrorChain::msg(fmt::format("Could not open provider for {}. Expected {}", quoted(path), expected)));
}

DatResult<std::vector<std::uint8_t>> Provider::get_file_in_namespace(Namespace ns, std::uint32_t id) const {
  auto entry = container_->find(ns, id);
  if (!entry) return std::unexpected(std::move(entry).error());
  return container_->read_payload(*entry);
}

std::string Provider::default_export_name(Namespace ns, std::uint32_t id) const {
  // Falls back to the bare id when the container is not namespaced, the entry is missing, or its
  // group has no label.
  if (container_->namespaced())
    if (auto entry = container_->find(ns, id))
      if (const auto* label = namespace_of(*container_, *entry))
        return fmt::format("{}_{:08X}.bin", safe_namespace_name(label->as_str()), id);
  return fmt::format("{:08X}.bin", id);
}

const archive::ResourceNamespace* namespace_of(const Container& container, const Entry& entry) {
  const auto& groups = container.namespaces();
  // Null when the group index is out of range or the group is unnamed.
  if (entry.group >= groups.size() || !groups[entry.group].ns) return nullptr;
  return &*groups[entry.group].ns;
}

std::string entry_label(const Container& container, const Entry& entry) {
  if (container.namespaced())
    if (const auto* ns = namespace_of(container, entry)) return fmt::format("{}:{:08X}", ns->as_str(), entry.id);
  return fmt::format("{:08X}", entry.id);
}

std::string safe_namespace_name(std::string_view label) {
  std::string safe(label);
  for (auto& ch : safe)
    if (ch == '/' || ch == ':' || ch == '\\') ch = '_';
  return safe;
}

namespace {

// Unsigned 32-bit parse with an optional leading '+', reporting the standard parse errors.
ChainResult<std::uint32_t> parse_u32(std::string_view s, unsigned radix) {
  // Letters map to 10 to 35 and other characters to 99, so any character outside the radix fails.
  // The 64-bit value is checked after each digit, so it cannot wrap before the check.
  if (s.empty()) return std::unexpected(ErrorChain::msg("cannot parse integer from empty string"));
  if (s.front() == '+') {
    if (s.size() == 1) return std::unexpected(ErrorChain::msg("invalid digit found in string"));
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    unsigned digit;
    if (ch >= '0' && ch <= '9') digit = static_cast<unsigned>(ch - '0');
    else if (ch >= 'a' && ch <= 'z') digit = static_cast<unsigned>(ch - 'a' + 10);
    else if (ch >= 'A' && ch <= 'Z') digit = static_cast<unsigned>(ch - 'A' + 10);
    else digit = 99;
    if (digit >= radix) return std::unexpected(ErrorChain::msg("invalid digit found in string"));
    value = value * radix + digit;
    if (value > UINT32_MAX) return std::unexpected(ErrorChain::msg("number too large to fit in target type"));
  }
  return static_cast<std::uint32_t>(value);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

ChainResult<std::uint32_t> parse_id_auto(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // A `0x` prefix forces hex. Otherwise decimal is tried first, so `10` is ten, and hex is the
  // fallback, so `1A` is 0x1A. When both fail, the hex error is returned.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return parse_u32(text.substr(2), 16);
  if (auto dec = parse_u32(text, 10)) return dec;
  return parse_u32(text, 16);
}

// No trimming or `0x` prefix here: `x` is not a hex digit.
ChainResult<std::uint32_t> parse_hex_u32(std::string_view text) { return parse_u32(text, 16); }

}  // namespace quillmere_dat
