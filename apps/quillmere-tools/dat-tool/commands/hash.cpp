// hash: the SHA-256 of every entry's payload in the format of sha256sum, one line per entry in
// the order and under the relative paths unpack gives the entries, so `sha256sum -c` checks an
// unpacked folder against it.
#include <fmt/format.h>

#include <tbb/enumerable_thread_specific.h>

#include "commands.hpp"
#include "container_walk.hpp"
#include "json_output.hpp"
#include "line_writer.hpp"
#include "progress.hpp"
#include "provider.hpp"
#include "quillmere_dat/entry_stream.hpp"
#include "quillmere_dat/manifest.hpp"
#include "quillmere_dat/pipeline.hpp"

namespace dat_tool {

namespace {

using quillmere_dat::EntryRef;

struct Item {
  EntryRef ref;
  std::optional<quillmere_dat::DatResult<quillmere_dat::EntryDigest>> hashed;
};

// The bytes an entry holds while it is hashed: its stored form, and a DAT entry's payload.
std::uint64_t in_flight_bytes(const quillmere_dat::WalkEntry& e) {
  if (const auto* q = std::get_if<quillmere_dat::archive::QmaEntry>(&e.record)) return q->comp_size;
  return std::uint64_t{std::get<quillmere_dat::DatFileEntry>(e.record).size} * 2;
}

}  // namespace

Result<void> run_hash(const HashArgs& args, std::FILE* out) {
  QM_TRY(auto provider, Provider::open(args.path));
  QM_TRY(auto stream, quillmere_dat::EntryStream::open(provider, args.path, args.ns, args.select));
  // Several namespaces unpack into one folder each, and their paths say so.
  const bool in_folders = stream.namespace_count() > 1;
  if (in_folders) QM_TRY_VOID(namespace_folders(stream.spans(), args.path, {}));

  LineWriter lines(out);
  // The document is printed only once every entry was read, so a failed run prints none.
  std::string doc;
  JsonWriter j(doc);
  if (args.json) j.begin_object().key("entries").begin_array();
  Progress progress("hash", args.select.selects_all() ? std::optional(stream.total()) : std::nullopt);
  tbb::enumerable_thread_specific<quillmere_dat::archive::Decompressor> contexts;
  tbb::enumerable_thread_specific<quillmere_dat::Sha256> hashers;
  QM_TRY_VOID(quillmere_dat::run_ordered<Item>(
      {args.jobs},
      [&]() -> Result<std::optional<Item>> {
        QM_TRY(auto next, stream.next());
        if (!next) return std::optional<Item>{};
        if (next->not_after)
          return std::unexpected(index_order_error(args.path, next->ns->as_str(), next->entry.file_id, *next->not_after));
        return std::optional<Item>(Item{std::move(*next), std::nullopt});
      },
      [](const Item& item) { return in_flight_bytes(item.ref.entry); },
      [&](Item& item) { item.hashed = quillmere_dat::hash_entry(provider, item.ref, hashers.local(), &contexts.local()); },
      [&](Item& item) -> Result<void> {
        const EntryRef& e = item.ref;
        if (!*item.hashed)
          return std::unexpected(
              Error::from(item.hashed->error()).context(fmt::format("Failed to read entry {}", entry_label(e))));
        const auto& hashed = **item.hashed;
        const std::string path = entry_path(e, in_folders);
        if (args.json) {
          j.begin_object();
          entry_identity(j, e.ns ? std::optional(e.ns->as_str()) : std::nullopt, e.entry.file_id, e.entry.type_id);
          j.member("path", path).member("size", hashed.size).member("sha256", quillmere_dat::to_hex(hashed.digest));
          j.end_object();
        } else {
          lines.line("{}", quillmere_dat::manifest_line(hashed.digest, path));
        }
        progress.advance(hashed.size);
        return {};
      }));
  progress.finish();
  if (args.json) {
    j.end_array().end_object();
    print_document(out, doc);
  }
  return {};
}

}  // namespace dat_tool
