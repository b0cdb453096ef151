// STORE@LABEL: the store's version rebuilt into an unnamed temporary file and opened as its kind.
#include "quillmere_store/version_container.hpp"

#include <sys/stat.h>

#include <vector>

#include <fmt/format.h>

#include "quillmere_dat/quoting.hpp"
#include "store_state.hpp"

namespace quillmere_store {

namespace fs = std::filesystem;
using quillmere_dat::Container;
using quillmere_dat::ContainerKind;
using quillmere_dat::quoted;

namespace {

bool is_store_folder(const fs::path& folder) {
  struct stat st {};
  return ::stat((folder / "store.sqlite").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

ChainResult<std::unique_ptr<const Container>> open_version_path(const fs::path& path) {
  const auto at = version_path(path);
  if (!at) return std::unexpected(ErrorChain::msg(fmt::format("{} names no store's version", quoted(path))));
  QM_TRY(const auto store, Store::open(at->store));
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return store.open_version(at->label, temp);
}

bool names_version(const fs::path& path) { return version_path(path).has_value(); }

}  // namespace

std::optional<VersionPath> version_path(const fs::path& path) {
  const std::string& text = path.native();
  for (auto at = text.rfind('@'); at != std::string::npos && at > 0; at = text.rfind('@', at - 1)) {
    const fs::path folder = text.substr(0, at);
    if (is_store_folder(folder)) return VersionPath{folder, text.substr(at + 1)};
  }
  return std::nullopt;
}

std::vector<fs::path> store_files(const fs::path& store) {
  std::vector<fs::path> files{store / "store.sqlite", store / "store.sqlite-journal", store / "store.sqlite-wal",
                              store / "lock"};
  std::error_code ec;
  for (fs::directory_iterator it(store / "packs", ec), end; !ec && it != end; it.increment(ec))
    files.push_back(it->path());
  return files;
}

std::span<const ContainerKind> container_kinds() {
  static const std::vector<ContainerKind> kinds = [] {
    const auto standard = quillmere_dat::standard_container_kinds();
    std::vector<ContainerKind> all(standard.begin(), standard.end());
    all.push_back({.extension = "", .open = open_version_path, .names = names_version});
    return all;
  }();
  return kinds;
}

ChainResult<std::unique_ptr<const Container>> Store::open_version(std::string_view label, const fs::path& scratch,
                                                                   std::span<const ContainerKind> kinds) const {
  auto& st = *state_;
  QM_TRY(const auto v, find_version(st, label));
  auto file = quillmere_tools::scratch_file(scratch);
  if (!file)
    return std::unexpected(ErrorChain::from_io(file.error())
                               .context(fmt::format("Cannot make room in {} to rebuild {}", quoted(scratch), v.label)));
  if (auto r = rebuild(st, v, file->fd(), kinds); !r)
    return std::unexpected(
        std::move(r).error().context(fmt::format("Cannot rebuild {} from store {}", v.label, quoted(st.folder))));
  // The rebuild opened its skeleton as this kind already.
  auto container = kind_labelled(kinds, v.kind)->open_file(std::move(*file));
  if (!container)
    return std::unexpected(std::move(container).error().context(
        fmt::format("Version {} of store {} does not open as {}", v.label, quoted(st.folder), v.kind)));
  return container;
}

}  // namespace quillmere_store
