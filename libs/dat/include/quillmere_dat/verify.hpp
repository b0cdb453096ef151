#pragma once
// Reads every entry of a container and checks what opening it does not, reporting every damaged
// entry instead of stopping at the first: verify prints them, the Python module returns them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere_dat/entry_walk.hpp"
#include "quillmere_dat/sha256.hpp"

namespace quillmere_dat {

struct VerifyCounts {
  std::uint64_t checked = 0;
  std::uint64_t damaged = 0;
};

// Called one at a time, in entry order, never concurrently with one another. An error returned
// ends the walk with it.
struct VerifyObserver {
  // Once, before the first entry, with the walk (its namespaces and total).
  std::function<ChainResult<void>(const EntryWalk& walk)> start;
  // A damaged entry; `ns` is its namespace's label, when it has one.
  std::function<void(std::optional<std::string_view> ns, std::uint32_t id, const std::string& message)> damaged;
  // After each entry passed, with the bytes it yielded (0 when it was not selected or unreadable).
  std::function<void(std::uint64_t bytes)> advance;
  // When set, after each checked entry: the entry, the path unpack gives it, and the SHA-256 of
  // its payload, computed on the worker threads; null when the entry is damaged.
  std::function<ChainResult<void>(const WalkItem& item, const std::string& path, const DatResult<Sha256Digest>* digest)>
      checked;
};

// Each entry's record (its place in the index, its namespace) and its payload by the payload rule.
// `options.ns` chooses one namespace of a namespaced container; `path` names the container in the
// error for a namespace it lacks. Payloads are checked on up to `jobs` threads; the reports are the
// same for any number.
ChainResult<VerifyCounts> verify_container(const Container& container, const std::filesystem::path& path,
                                           const WalkOptions& options, unsigned jobs,
                                           const VerifyObserver& observer);

// Why a walked entry out of order is damaged: "duplicate index record", or "index record out of
// order after {ID:08X}".
std::string disorder_problem(const WalkItem& item);

}  // namespace quillmere_dat
