// hash: the SHA-256 of every entry's payload in the format of sha256sum, one line per entry in
// the order and under the relative paths unpack gives the entries, so `sha256sum -c` checks an
// unpacked folder against it.
#include <fmt/format.h>

#include "commands.hpp"
#include "container_kinds.hpp"
#include "json_output.hpp"
#include "progress.hpp"
#include "quillmere_dat/container_hash.hpp"
#include "quillmere_dat/manifest.hpp"
#include "quillmere_dat/provider.hpp"
#include "report_printer.hpp"

namespace dat_tool {

using quillmere_common::json::JsonWriter;

Result<void> run_hash(const HashArgs& args, std::FILE* out) {
  QM_TRY(auto provider, open_provider(args.path));
  auto printer = make_printer(args.json, out);
  printer->begin([](JsonWriter& j) { j.begin_object().key("entries").begin_array(); });
  std::optional<Progress> progress;
  const quillmere_dat::HashObserver observer{
      .start =
          [&](std::uint64_t total) {
            progress.emplace("hash", args.select.selects_all() ? std::optional(total) : std::nullopt);
          },
      .hashed = [&](const quillmere_dat::WalkItem& e, const std::string& path,
                    const quillmere_dat::EntryDigest& hashed) -> Result<void> {
        printer->item(
            [&](JsonWriter& j) {
              j.begin_object();
              entry_identity(j, e.ns ? std::optional(e.ns->as_str()) : std::nullopt, e.entry.id, e.entry.type);
              j.member("path", path).member("size", hashed.size).member("sha256", quillmere_dat::to_hex(hashed.digest));
              j.end_object();
            },
            [&](LineWriter& w) { w.line("{}", quillmere_dat::manifest_line(hashed.digest, path)); });
        progress->advance(hashed.size);
        return {};
      },
  };
  QM_TRY_VOID(quillmere_dat::hash_container(provider.container(), args.path, {.ns = args.ns, .select = args.select},
                                            args.jobs, observer));
  progress->finish();
  printer->end([](JsonWriter& j) { j.end_array().end_object(); }, no_text);
  return {};
}

}  // namespace dat_tool
