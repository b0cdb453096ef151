/*
 * Names packs by a sixteen-digit hex ID, writes one pack by appending encoded objects to a pending
 * durable file, and reads objects back by the offset and length the index gives. PackWriter makes
 * its file only at the first append, so finish() on an unused writer does nothing, and each offset
 * append returns is the running byte count. PackReader opens each pack once under its mutex and
 * keeps either the open file with its size or the error, so every read of a failing pack reports
 * the same error. read() checks bounds, decodes a zstd frame (a delta over the given base), then
 * compares the SHA-256 unless told to skip.
 */
#include "packs.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "quillmere_dat/quoting.hpp"

namespace quillmere_store {

using quillmere_dat::ErrorChain;
using quillmere_dat::quoted;

// Lower-case and zero-padded: ID 255 gives "00000000000000ff.pack".
std::string pack_name(std::int64_t id) { return fmt::format("{:016x}.pack", id); }

std::optional<std::int64_t> pack_id_of(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".pack";
  // Only the shape pack_name gives is accepted: a name of another length or suffix is no pack.
  if (file_name.size() != 16 + kSuffix.size() || !file_name.ends_with(kSuffix)) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : file_name.substr(0, 16)) {
    // Upper-case hex digits count as no digit, so a name pack_name could not have written is
    // refused.
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    id = id * 16 + static_cast<std::uint64_t>(digit);
  }
  // Sixteen digits always fit 64 bits, but those from "8000000000000000" up are past INT64_MAX and
  // name no ID.
  if (id > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(id);
}

ChainResult<std::uint64_t> PackWriter::append(std::span<const std::uint8_t> raw, const Encoded& encoded) {
  const auto target = folder_ / pack_name(id_);
  auto failed = [&](const quillmere_dat::IoError& err) {
    return std::unexpected(ErrorChain::from_io(err).context(fmt::format("Failed to write pack {}", quoted(target))));
  };
  // The file is made at the first object, always durable whatever the caller's rules, so a writer
  // given no object leaves nothing on disk.
  if (!file_) {
    auto rules = rules_;
    rules.durable = true;
    auto created = quillmere_tools::PendingFile::create(target, rules);
    if (!created) return failed(created.error());
    file_.emplace(std::move(*created));
  }
  // A Raw encoding carries no bytes of its own: the object's bytes are written as they are.
  const auto bytes = encoded.encoding == Encoding::Raw ? raw : std::span<const std::uint8_t>(encoded.bytes);
  if (auto w = file_->write(bytes); !w) return failed(w.error());
  // The offset is the size before this write: after objects of 100 and 40 bytes the third starts
  // at 140.
  const std::uint64_t at = size_;
  size_ += bytes.size();
  return at;
}

ChainResult<void> PackWriter::finish() {
  if (!file_) return {};
  if (auto c = file_->commit(); !c)
    return std::unexpected(ErrorChain::from_io(c.error())
                               .context(fmt::format("Failed to write pack {}", quoted(folder_ / pack_name(id_)))));
  return {};
}

// The map keeps its nodes in place, so the reference returned stays valid after the lock is
// released; a failed open is cached as an error, not retried.
const PackReader::Pack& PackReader::pack(std::int64_t id) const {
  std::lock_guard lock(mutex_);
  auto [it, fresh] = packs_.try_emplace(id);
  if (!fresh) return it->second;
  Pack& p = it->second;
  auto file = quillmere_dat::utils::File::open_read(folder_ / pack_name(id));
  if (!file) {
    p.error = ErrorChain::from_io(file.error()).context(fmt::format("Pack {} cannot be read", pack_name(id)));
    return p;
  }
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) {
    p.error = ErrorChain::from_io(quillmere_dat::IoError::from_errno(errno))
                  .context(fmt::format("Pack {} cannot be read", pack_name(id)));
    return p;
  }
  // A folder opens and reads as empty: it holds no objects, not even empty ones.
  if (!S_ISREG(st.st_mode)) {
    p.error = ErrorChain::msg(fmt::format("Pack {} is not a file", pack_name(id)));
    return p;
  }
  // Kept so read() can refuse an offset and length that reach past the end before reading.
  p.size = static_cast<std::uint64_t>(st.st_size);
  p.file.emplace(std::move(*file));
  return p;
}

ChainResult<std::vector<std::uint8_t>> PackReader::read(const ObjectRecord& object, ObjectCodec& codec,
                                                        std::span<const std::uint8_t> base,
                                                        ObjectCheck check) const {
  const Pack& p = pack(object.pack);
  if (p.error) return std::unexpected(*p.error);
  const auto name = pack_name(object.pack);
  // Checked without adding offset and length, so a huge pair cannot wrap: size 100, offset 90,
  // length 20 gives 20 > 10, refused.
  if (object.offset > p.size || object.length > p.size - object.offset)
    return std::unexpected(ErrorChain::msg(fmt::format("It lies at {} + {} bytes, past the end of pack {} ({} bytes)",
                                                       object.offset, object.length, name, p.size)));
  // A raw object's stored form is the object, so its length must equal its size.
  if (object.encoding == Encoding::Raw && object.length != object.raw_size)
    return std::unexpected(ErrorChain::msg(
        fmt::format("It is kept raw in {} bytes, but its size is {}", object.length, object.raw_size)));
  std::vector<std::uint8_t> stored(static_cast<std::size_t>(object.length));
  if (auto r = quillmere_dat::utils::read_exact_at_compat(*p.file, stored, object.offset); !r)
    return std::unexpected(ErrorChain::from_io(r.error()).context(fmt::format("Pack {} cannot be read", name)));
  // Refused before decoding, with a message naming the missing base rather than a failed frame.
  if (object.encoding == Encoding::ZstdDelta && base.empty())
    return std::unexpected(ErrorChain::msg("It is a delta, read without its base"));
  if (object.encoding != Encoding::Raw) {
    // The base goes only to a delta; a plain zstd frame is decoded without it even when the caller
    // passed one.
    auto raw = codec.decode_zstd(stored, object.raw_size, object.encoding == Encoding::ZstdDelta ? base : std::span<const std::uint8_t>{});
    if (!raw)
      return std::unexpected(
          ErrorChain::msg(fmt::format("Its zstd frame in pack {} does not decode to {} bytes", name, object.raw_size)));
    stored = std::move(*raw);
  }
  // Skip returns the decoded bytes unchecked; the caller must check them some other way.
  if (check == ObjectCheck::Skip) return stored;
  auto digest = quillmere_dat::sha256(stored);
  if (!digest) return std::unexpected(ErrorChain::from(digest.error()));
  if (*digest != object.sha256)
    return std::unexpected(ErrorChain::msg(fmt::format("Its bytes in pack {} have the SHA-256 {}, not {}", name,
                                                       quillmere_dat::to_hex(*digest), quillmere_dat::to_hex(object.sha256))));
  return stored;
}

}  // namespace quillmere_store
