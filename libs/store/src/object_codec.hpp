#pragma once
// How an object's bytes are kept in a pack: a zstd frame (level 3) when that is shorter, else the
// bytes themselves; or a zstd frame made with an earlier object, its base, as the frame's prefix
// (a delta), when that is shorter still.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace quillmere_store {

enum class Encoding : std::uint8_t { Raw, Zstd, ZstdDelta };

// Objects up to this size are delta-encoded against bases up to this size: the window a delta
// frame needs covers both, and bounds what decoding one may reserve.
inline constexpr std::size_t kMaxDeltaObject = std::size_t{8} << 20;

// The name the index records: "raw", "zstd", "zstd-delta".
std::string_view encoding_name(Encoding encoding);
std::optional<Encoding> encoding_named(std::string_view name);

struct Encoded {
  Encoding encoding = Encoding::Raw;
  std::vector<std::uint8_t> bytes;  // empty for Raw: the object's own bytes are written
};

// One thread's zstd contexts; not thread-safe, one per thread.
class ObjectCodec {
 public:
  ObjectCodec();
  ObjectCodec(ObjectCodec&& other) noexcept;
  ObjectCodec& operator=(ObjectCodec&&) = delete;
  ObjectCodec(const ObjectCodec&) = delete;
  ObjectCodec& operator=(const ObjectCodec&) = delete;
  ~ObjectCodec();

  // The shortest of the three forms; a delta only when `base` is given (both at most
  // kMaxDeltaObject bytes).
  Encoded encode(std::span<const std::uint8_t> raw, std::span<const std::uint8_t> base = {});
  // For bytes that mostly stand where they stood in `base` (a skeleton's chunk against the same
  // chunk of the version before): a delta whose matches are the base's bytes at the same
  // positions, found by comparing, not by searching (zstd's own search prefers the nearer,
  // shorter matches inside the chunk, and costs more). A delta that is not small is weighed
  // against encode()'s forms. Every delta it gives has been decoded back over `base`.
  Encoded encode_aligned(std::span<const std::uint8_t> raw, std::span<const std::uint8_t> base);
  // The object of `raw_size` bytes that `stored` holds (a delta against `base` when one is given),
  // or nullopt when the frame is damaged or yields another length. Memory follows what the frame
  // produces, not the size it claims.
  std::optional<std::vector<std::uint8_t>> decode_zstd(std::span<const std::uint8_t> stored, std::uint64_t raw_size,
                                                       std::span<const std::uint8_t> base = {});

 private:
  ZSTD_CCtx_s* cctx_ = nullptr;
  ZSTD_DCtx_s* dctx_ = nullptr;
};

}  // namespace quillmere_store
