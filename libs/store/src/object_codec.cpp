#include "object_codec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_compressSequences
#include <zstd.h>
#include <zstd_errors.h>

namespace quillmere_store {

namespace {

constexpr int kLevel = 3;
// Decoding grows its buffer from here, so a frame that claims much and holds little costs little.
constexpr std::size_t kFirstBuffer = std::size_t{1} << 20;
// A delta's window holds its base and itself: 2^25 bytes for two of kMaxDeltaObject.
constexpr int kMaxDeltaWindowLog = 25;

int window_log_for(std::size_t bytes) {
  int log = 10;  // zstd's smallest window
  while (log < kMaxDeltaWindowLog && (std::size_t{1} << log) < bytes) ++log;
  return log;
}

// zstd out of memory is the process out of memory, as one of ours would be.
std::size_t checked(std::size_t r) {
  if (ZSTD_isError(r) && ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) throw std::bad_alloc();
  return r;
}

}  // namespace

std::string_view encoding_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::Zstd: return "zstd";
    case Encoding::ZstdDelta: return "zstd-delta";
    case Encoding::Raw: break;
  }
  return "raw";
}

std::optional<Encoding> encoding_named(std::string_view name) {
  if (name == "raw") return Encoding::Raw;
  if (name == "zstd") return Encoding::Zstd;
  if (name == "zstd-delta") return Encoding::ZstdDelta;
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

Encoded ObjectCodec::encode(std::span<const std::uint8_t> raw, std::span<const std::uint8_t> base) {
  Encoded out;
  if (raw.empty()) return out;
  out.bytes.resize(ZSTD_compressBound(raw.size()));
  const std::size_t n = checked(ZSTD_compress2(cctx_, out.bytes.data(), out.bytes.size(), raw.data(), raw.size()));
  // A failure or a frame no shorter keeps the bytes as they are.
  if (ZSTD_isError(n) || n >= raw.size()) {
    out.bytes = {};
  } else {
    out.bytes.resize(n);
    out.encoding = Encoding::Zstd;
  }
  if (base.empty() || base.size() > kMaxDeltaObject || raw.size() > kMaxDeltaObject) return out;
  // The base as the frame's prefix, all of it inside the window: what it shares with the object
  // costs a few bytes per match.
  std::vector<std::uint8_t> delta(ZSTD_compressBound(raw.size()));
  checked(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_windowLog, window_log_for(base.size() + raw.size())));
  std::size_t d = checked(ZSTD_CCtx_refPrefix(cctx_, base.data(), base.size()));
  if (!ZSTD_isError(d)) d = checked(ZSTD_compress2(cctx_, delta.data(), delta.size(), raw.data(), raw.size()));
  checked(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_windowLog, 0));
  const std::size_t plain = out.encoding == Encoding::Raw ? raw.size() : out.bytes.size();
  if (ZSTD_isError(d) || d >= plain) return out;
  delta.resize(d);
  out.bytes = std::move(delta);
  out.encoding = Encoding::ZstdDelta;
  return out;
}

namespace {

// Where raw and base first differ at or after `i`, before `end`; eight bytes at a time.
std::size_t equal_until(const std::uint8_t* raw, const std::uint8_t* base, std::size_t i, std::size_t end) {
  for (; i + 8 <= end; i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, raw + i, 8);
    std::memcpy(&b, base + i, 8);
    if (a != b) return i + static_cast<std::size_t>(std::countr_zero(a ^ b) / 8);
  }
  while (i < end && raw[i] == base[i]) ++i;
  return i;
}

}  // namespace

Encoded ObjectCodec::encode_aligned(std::span<const std::uint8_t> raw, std::span<const std::uint8_t> base) {
  // zstd's own delta, checked as this one is; a whole frame when it does not decode back.
  const auto searched = [&] {
    auto e = encode(raw, base);
    if (e.encoding != Encoding::ZstdDelta) return e;
    const auto back = decode_zstd(e.bytes, raw.size(), base);
    return back && std::ranges::equal(*back, raw) ? e : encode(raw);
  };
  if (raw.empty() || base.empty() || base.size() > kMaxDeltaObject || raw.size() > kMaxDeltaObject)
    return searched();
  // Shorter runs of equal bytes cost less as literals than as matches.
  constexpr std::size_t kMinRun = 16;
  constexpr std::size_t kSmallDelta = 8192;
  const std::size_t common = std::min(raw.size(), base.size());
  // The base is the frame's prefix: a byte at position i of the object is base.size() bytes
  // after the base's byte at i, the same distance for every match.
  const auto distance = static_cast<unsigned>(base.size());
  std::vector<ZSTD_Sequence> sequences;
  std::size_t literals = 0, matched = 0, i = 0;
  while (i < common) {
    if (raw[i] != base[i]) {
      ++i;
      continue;
    }
    const std::size_t end = equal_until(raw.data(), base.data(), i, common);
    if (end - i >= kMinRun) {
      sequences.push_back({distance, static_cast<unsigned>(i - literals), static_cast<unsigned>(end - i), 0});
      matched += end - i;
      literals = end;
    }
    i = end;
  }
  // Worth a frame only when most bytes matched; the bytes after the last match are literals.
  if (matched < raw.size() / 2) return searched();
  std::vector<std::uint8_t> frame(ZSTD_compressBound(raw.size()));
  checked(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_windowLog, window_log_for(base.size() + raw.size())));
  const std::size_t n = checked(ZSTD_compressSequences(cctx_, frame.data(), frame.size(), sequences.data(),
                                                       sequences.size(), raw.data(), raw.size()));
  checked(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_windowLog, 0));
  if (ZSTD_isError(n)) return searched();
  frame.resize(n);
  const auto back = decode_zstd(frame, raw.size(), base);
  if (!back || !std::ranges::equal(*back, raw)) return searched();
  // Its literals are entropy-coded only: bytes new to the chunk (a freed block's stale bytes)
  // may shrink further under zstd's search, which is weighed once the delta is not small.
  if (n > kSmallDelta) {
    auto other = searched();
    if ((other.encoding == Encoding::Raw ? raw.size() : other.bytes.size()) < n) return other;
  }
  return {Encoding::ZstdDelta, std::move(frame)};
}

std::optional<std::vector<std::uint8_t>> ObjectCodec::decode_zstd(std::span<const std::uint8_t> stored,
                                                                  std::uint64_t raw_size,
                                                                  std::span<const std::uint8_t> base) {
  if (ZSTD_isError(checked(ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_and_parameters)))) return std::nullopt;
  if (!base.empty()) {
    // A frame asking a larger window than a delta needs is not one this store wrote.
    if (ZSTD_isError(checked(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kMaxDeltaWindowLog))) ||
        ZSTD_isError(checked(ZSTD_DCtx_refPrefix(dctx_, base.data(), base.size()))))
      return std::nullopt;
  }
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
