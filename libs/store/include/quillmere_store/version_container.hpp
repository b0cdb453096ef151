#pragma once
// A stored version as a container: STORE@LABEL, a path whose part before an `@` is a store's
// folder, opens version LABEL of that store wherever a path to a DAT database or an archive goes.
// The version is rebuilt into an unnamed file in the temporary folder, checked against its
// SHA-256, and opened there as the kind it was added as: every reader sees the original file.
// Opening costs that rebuild (time, and temporary room the size of the file).
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmere_dat/provider.hpp"

namespace quillmere_store {

struct VersionPath {
  std::filesystem::path store;
  std::string label;
};

// The store and label `path` names: split at the last `@` whose part before it is a store's
// folder (it holds store.sqlite), so a label may hold `@` itself (`STORE@portal.dat@2026-12-13`).
// None for any other path, which is an ordinary path.
std::optional<VersionPath> version_path(const std::filesystem::path& path);

// The files a store's versions are read from, as they are now: its index (and SQLite's journal
// beside it) and its packs. A command that writes must not write over them.
std::vector<std::filesystem::path> store_files(const std::filesystem::path& store);

// The libraries' standard kinds, then the store's versions: the kinds a front end opens paths with.
std::span<const quillmere_dat::ContainerKind> container_kinds();

}  // namespace quillmere_store
