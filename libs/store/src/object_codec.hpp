#pragma once
// How an object's bytes are kept in a pack: a zstd frame (level 3) when that is shorter, else the
// bytes themselves.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace quillmere_store {

enum class Encoding : std::uint8_t { Raw, Zstd };

// The name the index records: "raw", "zstd".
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

  Encoded encode(std::span<const std::uint8_t> raw);
  // The object of `raw_size` bytes that `stored` holds, or nullopt when the frame is damaged or
  // yields another length. Memory follows what the frame produces, not the size it claims.
  std::optional<std::vector<std::uint8_t>> decode_zstd(std::span<const std::uint8_t> stored, std::uint64_t raw_size);

 private:
  ZSTD_CCtx_s* cctx_ = nullptr;
  ZSTD_DCtx_s* dctx_ = nullptr;
};

}  // namespace quillmere_store
