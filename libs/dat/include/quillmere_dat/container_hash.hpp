#pragma once
// The SHA-256 of every selected entry's payload, as hash prints them and the Python module
// returns them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "quillmere_dat/entry_walk.hpp"
#include "quillmere_dat/sha256.hpp"

namespace quillmere_dat {

struct EntryDigest {
  Sha256Digest digest{};
  std::uint64_t size = 0;
};

// The digest of an entry's payload by the payload rule, streamed where the container allows.
DatResult<EntryDigest> hash_entry(const Container& container, const Entry& entry, Sha256& hasher,
                                  archive::Decompressor* ctx = nullptr);

// What hash_container hands over, one call at a time in entry order; an error returned ends the
// walk with it.
struct HashObserver {
  // Once the walk is known to be possible, before the first entry, with the entries it passes
  // before the selection.
  std::function<void(std::uint64_t total)> start;
  // Each selected entry with its path (as unpack names it, in a folder per namespace when there
  // are several) and its digest.
  std::function<ChainResult<void>(const WalkItem& item, const std::string& path, const EntryDigest& hashed)> hashed;
};

// Digests computed on up to `jobs` threads and handed over in entry order. Refuses a container
// whose namespaces would share a folder or whose index does not rise strictly; a payload that
// cannot be read ends the walk ("Failed to read entry {label}" around its error).
ChainResult<void> hash_container(const Container& container, const std::filesystem::path& path,
                                 const WalkOptions& options, unsigned jobs, const HashObserver& observer);

}  // namespace quillmere_dat
