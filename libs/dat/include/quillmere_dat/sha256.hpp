#pragma once
// SHA-256 through libcrypto's EVP interface: a streaming hasher that owns its context, reusable
// for one payload after another, and a one-shot helper.
#include <array>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere_dat/error.hpp"
#include "quillmere_dat/file.hpp"

struct evp_md_st;
struct evp_md_ctx_st;

namespace quillmere_dat {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  // A hasher whose creation failure (libcrypto cannot provide the digest or a context) is
  // reported by finish(), so one can be made per thread on first use.
  Sha256();
  // The same, with the failure reported at once.
  static DatResult<Sha256> create();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  // A failure inside libcrypto is remembered and reported by finish().
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given since the last finish(); the hasher then starts afresh.
  DatResult<Sha256Digest> finish();

 private:
  bool restart();
  evp_md_st* md_ = nullptr;
  evp_md_ctx_st* ctx_ = nullptr;
  bool failed_ = false;
};

DatResult<Sha256Digest> sha256(std::span<const std::uint8_t> bytes);
// The digest of the whole file, read from its start to its length now.
DatResult<Sha256Digest> sha256_of_file(const utils::File& file);

// Sets up libcrypto's shared state, once per process, before any thread hashes; false when that
// failed (an allocation did). Call it first: libcrypto leaves a failed setup half made, and its
// next digest crashes instead of failing.
bool prepare_sha256();

// 64 lower-case hexadecimal digits.
std::string to_hex(const Sha256Digest& digest);
// The digest written as 64 hexadecimal digits of either case; nothing else is accepted.
std::optional<Sha256Digest> parse_sha256_hex(std::string_view text);

}  // namespace quillmere_dat
