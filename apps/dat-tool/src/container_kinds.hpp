#pragma once
// The container kinds the commands open: the libraries' own and a store's versions (STORE@LABEL),
// then any a program adds before it runs a command (a test's kind of its own).
#include <filesystem>
#include <span>

#include "cli_error.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_tools/output_file.hpp"

namespace dat_tool {

std::span<const quillmere_dat::ContainerKind> container_kinds();
// Not thread-safe: call before any command runs.
void add_container_kind(const quillmere_dat::ContainerKind& kind);
// Provider::open over container_kinds().
Result<quillmere_dat::Provider> open_provider(const std::filesystem::path& path,
                                              quillmere_dat::Opening opening = quillmere_dat::Opening::Whole);
// Whether `path` names a container whose kind records its entries apart from the file
// (ContainerKind::open_recorded: a store's version).
bool names_recorded(const std::filesystem::path& path);
// What no output may be written over: the file `provider` reads, shown as `shown`, and for a
// store's version (STORE@LABEL) the store's own files.
quillmere_tools::InputFile input_file(const std::filesystem::path& shown, const quillmere_dat::Provider& provider);

}  // namespace dat_tool
