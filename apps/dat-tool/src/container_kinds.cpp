/*
 * Keeps one process-wide list of container kinds, seeded from the store library's kinds on first
 * use and extended by add_container_kind. Provider opening, recorded-name checks and input-file
 * protection all go through that list.
 */
#include "container_kinds.hpp"

#include <vector>

#include "quillmere_store/version_container.hpp"

namespace dat_tool {

namespace {

std::vector<quillmere_dat::ContainerKind>& kinds() {
  // The static is built on the first call, whether that call is a lookup or an addition, so added
  // kinds always follow the store's kinds.
  static std::vector<quillmere_dat::ContainerKind> all(quillmere_store::container_kinds().begin(),
                                                       quillmere_store::container_kinds().end());
  return all;
}

}  // namespace

std::span<const quillmere_dat::ContainerKind> container_kinds() { return kinds(); }

void add_container_kind(const quillmere_dat::ContainerKind& kind) { kinds().push_back(kind); }

Result<quillmere_dat::Provider> open_provider(const std::filesystem::path& path, quillmere_dat::Opening opening) {
  return quillmere_dat::Provider::open(path, container_kinds(), opening);
}

bool names_recorded(const std::filesystem::path& path) {
  // The first kind whose names check accepts the path decides the answer; kinds without a names
  // check are skipped, and if nothing matches the result is false.
  for (const auto& kind : container_kinds())
    if (kind.names && kind.names(path)) return kind.open_recorded != nullptr;
  return false;
}

quillmere_tools::InputFile input_file(const std::filesystem::path& shown, const quillmere_dat::Provider& provider) {
  quillmere_tools::InputFile input(shown, provider.file_descriptor());
  // For a store version path, the store's own files are also protected from being overwritten.
  if (const auto version = quillmere_store::version_path(shown))
    for (const auto& file : quillmere_store::store_files(version->store)) input.also(file);
  return input;
}

}  // namespace dat_tool
