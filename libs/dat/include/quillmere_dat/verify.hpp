#pragma once
// Reads every entry of a container and checks what opening it does not, reporting every damaged
// entry instead of stopping at the first: verify prints them, the Python module returns them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_dat/error_chain.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_dat/selection.hpp"
#include "quillmere_dat/sha256.hpp"

namespace quillmere_dat {

struct VerifyCounts {
  std::uint64_t checked = 0;
  std::uint64_t damaged = 0;
};

// Called one at a time, in entry order, never concurrently with one another. An error returned
// ends the walk with it.
struct VerifyObserver {
  // Once, before the first entry, with the archive spans walked (none for a DAT database) and
  // the number of entries the walk passes, selected or not.
  std::function<ChainResult<void>(const std::vector<archive::NamespaceSpan>& spans, std::uint64_t total)> start;
  // A damaged entry; `ns` is its namespace (for a DAT database its dataset's, when it has one).
  std::function<void(std::optional<std::string_view> ns, std::uint32_t id, const std::string& message)> damaged;
  // After each entry passed, with the bytes it yielded (0 when it was not selected or unreadable).
  std::function<void(std::uint64_t bytes)> advance;
  // When set, after each checked entry: its span's namespace (null for a DAT database), ID and
  // type, and the SHA-256 of its payload, computed on the worker threads; null when the entry is
  // damaged.
  std::function<ChainResult<void>(const archive::ResourceNamespace* ns, std::uint32_t id, std::uint32_t type,
                                  const DatResult<Sha256Digest>* digest)>
      checked;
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
