// hash: the SHA-256 of every entry's payload in the format of sha256sum, one line per entry in
// the order and under the relative paths unpack gives the entries, so `sha256sum -c` checks an
// unpacked folder against it.
#include <fmt/format.h>

#include "commands.hpp"
#include "container_walk.hpp"
#include "json_output.hpp"
#include "line_writer.hpp"
#include "progress.hpp"
#include "provider.hpp"
#include "quillmere_dat/entry_stream.hpp"
#include "quillmere_dat/manifest.hpp"

namespace dat_tool {

using quillmere_dat::EntryRef;
using quillmere_dat::EntryStream;

Result<void> run_hash(const HashArgs& args, std::FILE* out) {
  QM_TRY(auto provider, Provider::open(args.path));
  QM_TRY(auto stream, EntryStream::open(provider, args.path, args.ns, args.select));
  // Several namespaces unpack into one folder each, and their paths say so.
  const bool in_folders = stream.namespace_count() > 1;
  if (in_folders) QM_TRY_VOID(namespace_folders(stream.spans(), args.path, {}));
  auto hasher = quillmere_dat::Sha256::create();
  if (!hasher) return std::unexpected(Error::from(hasher.error()));

  LineWriter lines(out);
  // The document is printed only once every entry was read, so a failed run prints none.
  std::string doc;
  JsonWriter j(doc);
  if (args.json) j.begin_object().key("entries").begin_array();
  Progress progress("hash", args.select.selects_all() ? std::optional(stream.total()) : std::nullopt);
  for (;;) {
    QM_TRY(const auto next, stream.next());
    if (!next) break;
    const EntryRef& e = *next;
    if (e.not_after) return std::unexpected(index_order_error(args.path, e.ns->as_str(), e.file_id, *e.not_after));
    auto hashed = quillmere_dat::hash_entry(provider, e, *hasher);
    if (!hashed)
      return std::unexpected(Error::from(hashed.error()).context(fmt::format("Failed to read entry {}", entry_label(e))));
    const std::string path = entry_path(e, in_folders);
    if (args.json) {
      j.begin_object();
      entry_identity(j, e.ns ? std::optional(e.ns->as_str()) : std::nullopt, e.file_id, e.type_id);
      j.member("path", path).member("size", hashed->size).member("sha256", quillmere_dat::to_hex(hashed->digest));
      j.end_object();
    } else {
      lines.line("{}", quillmere_dat::manifest_line(hashed->digest, path));
    }
    progress.advance(hashed->size);
  }
  progress.finish();
  if (args.json) {
    j.end_array().end_object();
    print_document(out, doc);
  }
  return {};
}

}  // namespace dat_tool
