#pragma once
// The command line: one variant per subcommand, carrying its argument values.
#include <cstdint>
#include <expected>
#include <string_view>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillmere_dat/selection.hpp"

namespace dat_tool {

namespace fs = std::filesystem;

struct MetaArgs {
  fs::path path;
  bool json = false;
};
struct ListArgs {
  fs::path path;
  bool json = false;
  quillmere_dat::EntrySelection select;
};
struct InfoArgs {
  fs::path path;
  std::string id;
  std::optional<std::string> ns;
  bool json = false;
};
struct ExportArgs {
  fs::path path;
  std::string id;
  std::optional<std::string> ns;
  std::optional<fs::path> output;
};
struct SpellExportArgs {
  fs::path path;
  std::optional<std::string> ns;
  std::vector<std::string> schools;      // accepted school names, in command-line order
  std::vector<std::uint32_t> categories;
  std::vector<std::string> fields;       // accepted field names, duplicates kept
  std::string preset = "base";
  std::optional<fs::path> output;
};
struct ExtractArgs {
  fs::path path;
  std::string id;
  std::optional<std::string> ns;
  std::optional<fs::path> output;
};
struct WeenieArgs {
  fs::path path;
  std::string id;
  std::optional<std::string> ns;
  bool json = false;
};
struct WeenieFindArgs {
  fs::path path;
  std::string wcid;
  bool json = false;
};
struct LandblockArgs {
  fs::path path;
  std::string id;
  std::optional<std::string> ns;
  bool json = false;
  std::optional<fs::path> png;  // the heights as a picture
  std::uint32_t scale = 16;     // pixels a side per vertex
};
struct MapArgs {
  fs::path path;
  fs::path output;
  std::uint32_t scale = 1;
  bool gray = false;
  std::optional<std::string> ns;
  unsigned jobs = 1;  // threads reading and decoding the records
};
struct QmaPackArgs {
  fs::path input;  // a folder of [ID].[TYPE] files, or a .dat/.qma file
  fs::path output;
  bool compress = false;
  quillmere_dat::EntrySelection select;
  unsigned jobs = 1;
};
struct UnpackArgs {
  fs::path path;
  fs::path outdir;
  std::optional<std::string> ns;
  bool json = false;
  quillmere_dat::EntrySelection select;
  unsigned jobs = 1;
};
struct VerifyArgs {
  fs::path path;
  std::optional<std::string> ns;
  bool json = false;
  quillmere_dat::EntrySelection select;
  unsigned jobs = 1;
  std::optional<fs::path> manifest;  // lines of "{SHA-256}  {path}", as hash writes them
};
struct HashArgs {
  fs::path path;
  std::optional<std::string> ns;
  bool json = false;
  quillmere_dat::EntrySelection select;
  unsigned jobs = 1;
};
struct DiffArgs {
  fs::path old_path;
  fs::path new_path;
  std::optional<std::string> ns;
  bool records = false;
  bool json = false;
  quillmere_dat::EntrySelection select;
  unsigned jobs = 1;
};

struct MountArgs {
  fs::path path;
  fs::path mountpoint;
  std::optional<std::string> ns;
  bool foreground = false;
};

// store SUBCOMMAND: the version store's commands.
struct StoreInitArgs {
  fs::path store;
};
struct StoreAddArgs {
  fs::path store;
  fs::path path;
  std::optional<std::string> label;
  unsigned jobs = 1;
};
struct StoreLogArgs {
  fs::path store;
  bool json = false;
};
struct StoreHistoryArgs {
  fs::path store;
  std::string id;
  std::optional<std::string> ns;
  bool json = false;
};
struct StoreCheckoutArgs {
  fs::path store;
  std::string label;
  fs::path output;
};
struct StoreVerifyArgs {
  fs::path store;
  unsigned jobs = 1;
};

struct SqlArgs {
  fs::path path;
  fs::path output;
  std::optional<std::string> ns;
  quillmere_dat::EntrySelection select;
  unsigned jobs = 1;
};
struct SearchArgs {
  fs::path path;       // a container, or a database sql wrote
  std::string query;   // FTS5 syntax, checked while parsing
  std::optional<std::string> kind;
  std::uint64_t limit = 20;
  bool json = false;
  std::optional<std::string> ns;  // a container's: the namespace indexed
  unsigned jobs = 1;
};

// serve PATH...: the explorer over the containers and stores named.
struct ServeArgs {
  std::vector<fs::path> paths;
  std::uint16_t port = 8642;  // 0: any free port
  std::string bind = "127.0.0.1";
  bool open = false;
  unsigned jobs = 1;  // threads answering requests
};

using Commands = std::variant<MetaArgs, ListArgs, InfoArgs, ExportArgs, SpellExportArgs, ExtractArgs,
                              WeenieArgs, WeenieFindArgs, LandblockArgs, MapArgs, QmaPackArgs, UnpackArgs, VerifyArgs,
                              HashArgs, DiffArgs, MountArgs, StoreInitArgs, StoreAddArgs, StoreLogArgs,
                              StoreHistoryArgs, StoreCheckoutArgs, StoreVerifyArgs, SqlArgs, SearchArgs, ServeArgs>;

struct Cli {
  Commands command;
};

// Parsed arguments, or the parser's own output and exit status (help, version, usage error).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
  std::string out;  // for standard output (help, version)
  std::string err;  // for standard error (usage errors)
};

ParseOutcome parse_cli(int argc, const char* const* argv);

// The checks of --ids and --type given their text elsewhere (the explorer's query strings): the
// selection, or the message the command line gives for the first bad item.
std::expected<quillmere_dat::EntrySelection, std::string> parse_selection(std::string_view ids, std::string_view types);
// The check of search's QUERY: its message when malformed.
std::optional<std::string> search_query_error(std::string_view query);

}  // namespace dat_tool
