#pragma once
// Reads every entry of a container and checks what opening it does not, reporting every damaged
// entry instead of stopping at the first: verify prints them, the Python module returns them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere_dat/error_chain.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_dat/selection.hpp"

namespace quillmere_dat {

struct VerifyCounts {
  std::uint64_t checked = 0;
  std::uint64_t damaged = 0;
};

// Called one at a time, in entry order, never concurrently with one another.
struct VerifyObserver {
  // Once, before the first entry, with the number of entries the walk passes (selected or not).
  std::function<void(std::uint64_t total)> start;
  // A damaged entry; `ns` is its namespace (for a DAT database its dataset's, when it has one).
  std::function<void(std::optional<std::string_view> ns, std::uint32_t id, const std::string& message)> damaged;
  // After each entry passed, with the bytes it yielded (0 when it was not selected or unreadable).
  std::function<void(std::uint64_t bytes)> advance;
};

// A DAT database: each entry's block chain, and the decompression of compressed ones. An
// archive: the index invariants lookups rely on (each span's records carry its namespace and
// ascend strictly), each stored size, and each payload read and decompressed. `ns` chooses one
// namespace of an archive (a DAT database has one dataset and ignores it); `path` names the
// container in the error for a namespace the archive lacks. Payloads are checked on up to `jobs`
// threads; the reports are the same for any number.
ChainResult<VerifyCounts> verify_container(const Provider& provider, const std::filesystem::path& path, Namespace ns,
                                           const EntrySelection& select, unsigned jobs,
                                           const VerifyObserver& observer);

}  // namespace quillmere_dat
