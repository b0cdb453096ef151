/*
 * Computes SHA-256 digests with OpenSSL's EVP interface, either for one buffer or for a whole file
 * read in 1 MiB pieces, and converts digests to and from hex. A Sha256 owns a fetched digest
 * method and a context. update() feeds bytes, and finish() returns the digest and restarts the
 * context, so one hasher can serve the next input. After any failed step, update() does nothing
 * and finish() returns an error built by crypto_failed.
 */
#include "quillmere_dat/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>
#include <utility>

namespace quillmere_dat {

namespace {
// The step that failed, and libcrypto's own reason when it left one (an allocation that failed
// reads "malloc failure"); the queue is cleared so a later failure tells its own.
DatError crypto_failed(const char* step) {
  std::string message = std::string("SHA-256 failed in libcrypto: ") + step;
  if (const unsigned long err = ERR_peek_last_error(); err != 0)
    if (const char* reason = ERR_reason_error_string(err)) message += std::string(" (") + reason + ")";
  ERR_clear_error();
  return DatError::other(std::move(message));
}
}  // namespace

Sha256::Sha256() {
  // Fetched once per hasher: the implicit fetch of EVP_sha256() would repeat on every restart.
  md_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  ctx_ = md_ ? EVP_MD_CTX_new() : nullptr;
  // A setup failure is recorded in failed_ instead of being thrown; create() turns it into an
  // error.
  if (!ctx_ || !restart()) failed_ = true;
}

DatResult<Sha256> Sha256::create() {
  Sha256 hasher;
  if (!hasher.md_) return std::unexpected(crypto_failed("no SHA-256 implementation"));
  if (!hasher.ctx_) return std::unexpected(crypto_failed("no digest context"));
  if (hasher.failed_) return std::unexpected(crypto_failed("initialisation"));
  return hasher;
}

Sha256::Sha256(Sha256&& other) noexcept
    : md_(std::exchange(other.md_, nullptr)),
      ctx_(std::exchange(other.ctx_, nullptr)),
      failed_(std::exchange(other.failed_, true)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
    md_ = std::exchange(other.md_, nullptr);
    ctx_ = std::exchange(other.ctx_, nullptr);
    failed_ = std::exchange(other.failed_, true);  // the one left has nothing to update
  }
  return *this;
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
  EVP_MD_free(md_);
}

bool Sha256::restart() {
  // A successful restart also clears a failure left by an earlier input.
  failed_ = EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1;
  return !failed_;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (failed_ || bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) failed_ = true;
}

DatResult<Sha256Digest> Sha256::finish() {
  if (!ctx_) return std::unexpected(crypto_failed(md_ ? "no digest context" : "no SHA-256 implementation"));
  Sha256Digest digest{};
  unsigned int len = 0;
  // Finalising is skipped once failed_ is set, and any length other than 32 counts as a failure.
  const bool ok = !failed_ && EVP_DigestFinal_ex(ctx_, digest.data(), &len) == 1 && len == digest.size();
  // The context is reinitialised whether the digest succeeded or not, so a failure affects only
  // this input. When both steps fail, the digest failure is the one reported.
  if (!restart() || !ok) return std::unexpected(crypto_failed(ok ? "initialisation" : "digest"));
  return digest;
}

bool prepare_sha256() {
  // Unlike the fetch that would make it implicitly, this reports a failed setup.
  return OSSL_LIB_CTX_get0_global_default() != nullptr;
}

DatResult<Sha256Digest> sha256(std::span<const std::uint8_t> bytes) {
  auto hasher = Sha256::create();
  if (!hasher) return std::unexpected(hasher.error());
  hasher->update(bytes);
  return hasher->finish();
}

std::string to_hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // Each byte gives two characters, high nibble first, so 0xA7 becomes "a7".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

std::optional<Sha256Digest> parse_sha256_hex(std::string_view text) {
  // Exactly 64 hex digits in either case are accepted. Any other length or character gives
  // nullopt.
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return digest;
}

DatResult<Sha256Digest> sha256_of_file(const utils::File& file) {
  auto length = utils::len_compat(file);
  if (!length) return std::unexpected(DatError::io(length.error()));
  Sha256 hasher;
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  for (std::uint64_t at = 0; at < *length;) {
    // Each read takes the smaller of the buffer size and the bytes that remain, so a 2.5 MiB file
    // is read as 1, 1 and 0.5 MiB.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), *length - at));
    if (auto r = utils::read_exact_at_compat(file, std::span(buf).first(n), at); !r)
      return std::unexpected(DatError::io(r.error()));
    hasher.update(std::span(buf).first(n));
    at += n;
  }
  return hasher.finish();
}

}  // namespace quillmere_dat
