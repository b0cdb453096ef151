#include "object_codec.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include <zstd.h>
#include <zstd_errors.h>

namespace quillmere_store {

namespace {

constexpr int kLevel = 3;
// Decoding grows its buffer from here, so a frame that claims much and holds little costs little.
constexpr std::size_t kFirstBuffer = std::size_t{1} << 20;

// zstd out of memory is the process out of memory, as one of ours would be.
std::size_t checked(std::size_t r) {
  if (ZSTD_isError(r) && ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) throw std::bad_alloc();
  return r;
}

}  // namespace

std::string_view encoding_name(Encoding encoding) { return encoding == Encoding::Zstd ? "zstd" : "raw"; }

std::optional<Encoding> encoding_named(std::string_view name) {
  if (name == "raw") return Encoding::Raw;
  if (name == "zstd") return Encoding::Zstd;
  return std::nullopt;
}

ObjectCodec::ObjectCodec() : cctx_(ZSTD_createCCtx()), dctx_(ZSTD_createDCtx()) {
  if (!cctx_ || !dctx_) {
    ZSTD_freeCCtx(cctx_);
    ZSTD_freeDCtx(dctx_);
    throw std::bad_alloc();
  }
  checked(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, kLevel));
}

ObjectCodec::ObjectCodec(ObjectCodec&& other) noexcept
    : cctx_(std::exchange(other.cctx_, nullptr)), dctx_(std::exchange(other.dctx_, nullptr)) {}

ObjectCodec::~ObjectCodec() {
  ZSTD_freeCCtx(cctx_);
  ZSTD_freeDCtx(dctx_);
}

Encoded ObjectCodec::encode(std::span<const std::uint8_t> raw) {
  Encoded out;
  if (raw.empty()) return out;
  out.bytes.resize(ZSTD_compressBound(raw.size()));
  const std::size_t n = checked(ZSTD_compress2(cctx_, out.bytes.data(), out.bytes.size(), raw.data(), raw.size()));
  // A failure or a frame no shorter keeps the bytes as they are.
  if (ZSTD_isError(n) || n >= raw.size()) {
    out.bytes = {};
    return out;
  }
  out.bytes.resize(n);
  out.encoding = Encoding::Zstd;
  return out;
}

std::optional<std::vector<std::uint8_t>> ObjectCodec::decode_zstd(std::span<const std::uint8_t> stored,
                                                                  std::uint64_t raw_size) {
  if (ZSTD_isError(checked(ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_and_parameters)))) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::min<std::uint64_t>(raw_size, kFirstBuffer)));
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      // Room for one byte more than recorded shows a frame that yields too much.
      if (out.size() > raw_size) return std::nullopt;
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(raw_size + 1, std::uint64_t{out.size()} * 2 + 1)));
    }
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    const std::size_t left = checked(ZSTD_decompressStream(dctx_, &ob, &in));
    if (ZSTD_isError(left)) return std::nullopt;
    produced = ob.pos;
    if (left == 0) break;  // the frame ended
    if (in.pos == in.size && ob.pos < ob.size) return std::nullopt;  // cut short
  }
  // One frame, nothing after it, exactly the recorded length.
  if (in.pos != in.size || produced != raw_size) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace quillmere_store
