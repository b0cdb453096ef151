/*
 * Prints a container's meta information: the provider kind and file count for every container,
 * then header facts that depend on the kind. A DAT database adds its header's magic, block size
 * and dataset, plus a namespace label. A QMA archive adds its version, index offset and metadata
 * size, plus a count of index records per namespace. Any other kind ends after the file count. The
 * JSON object is opened by begin and closed by whichever end call the kind reaches, so each path
 * calls end exactly once.
 */
#include <map>

#include "command_reports.hpp"
#include "commands.hpp"
#include "container_kinds.hpp"
#include "quillmere_dat/archive/qma_container.hpp"
#include "quillmere_dat/dat_container.hpp"
#include "quillmere_dat/entry_walk.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/provider.hpp"
#include "report_printer.hpp"

namespace dat_tool {

using quillmere_dat::dat_namespace_label;
using quillmere_common::json::JsonWriter;

namespace {

// Every index record counted under the namespace it names itself (not its span's), read in blocks;
// a block that fails is read again record by record, so the error names the record it stops at.
Result<void> count_by_record_namespace(const quillmere_dat::archive::QmaReader& reader,
                                       std::map<std::string, std::uint64_t, std::less<>>& counts) {
  auto count = [&](const quillmere_dat::archive::QmaEntry& e) -> Result<void> {
    auto ns = e.namespace_id();
    // A record whose namespace fails to read stops the whole count with that error.
    if (!ns) return std::unexpected(Error::from(ns.error()));
    auto it = counts.find(ns->as_str());
    // The label is copied into the map only the first time it is seen; the transparent std::less<>
    // lets find take the view without building a string.
    if (it == counts.end()) it = counts.emplace(std::string(ns->as_str()), 0).first;
    ++it->second;
    return {};
  };
  const std::uint32_t total = reader.entry_count();
  for (std::uint32_t first = 0; first < total;) {
    // Blocks hold at most kWalkBlockEntries records, and the last may be shorter. If that limit
    // were 1000, 2500 records would be read as blocks of 1000, 1000 and 500.
    const std::uint32_t n = std::min(quillmere_dat::kWalkBlockEntries, total - first);
    if (auto block = reader.read_entries(first, n)) {
      for (const auto& e : *block) QM_TRY_VOID(count(e));
    } else {
      // Reading the failed block again one record at a time either counts all of it or stops at
      // the first record that cannot be read.
      for (std::uint32_t i = first; i < first + n; ++i) {
        auto one = reader.read_entry_at(i);
        if (!one) return std::unexpected(Error::from(one.error()));
        QM_TRY_VOID(count(*one));
      }
    }
    first += n;
  }
  return {};
}

}  // namespace

Result<void> run_meta(const MetaArgs& args, std::FILE* out) {
  QM_TRY(auto provider, open_provider(args.path));
  return meta_report(provider, *make_printer(args.json, out));
}

Result<void> meta_report(const quillmere_dat::Provider& provider, ReportPrinter& report) {
  auto* printer = &report;
  printer->begin([&](JsonWriter& j) {
    j.begin_object().member("provider", provider.kind_label()).member("file_count", provider.file_count());
  });
  printer->item(no_json, [&](LineWriter& w) {
    w.line("Loaded {} provider with {} files.", provider.kind_label(), provider.file_count());
    w.line("--- Meta Information ---");
    w.line("Provider:    {}", provider.kind_label());
    w.line("File Count:  {}", provider.file_count());
  });

  // The header's facts differ by kind.
  if (const auto* dat = provider.as<quillmere_dat::DatContainer>()) {
    const auto& h = dat->database().header();
    const auto ns = dat_namespace_label(dat->database());
    printer->end(
        [&](JsonWriter& j) {
          j.member("magic", h.magic).member("block_size", h.block_size).member("dataset", h.dataset);
          j.key("namespace");
          if (ns) j.string(*ns);
          else j.null();
          j.end_object();
        },
        [&](LineWriter& w) {
          w.line("Magic:       0x{:08X}", h.magic);
          w.line("Block Size:  {}", h.block_size);
          w.line("Dataset:     {}", h.dataset);
          w.line("Namespace:   {}", ns.value_or("<unknown retail dataset>"));
        });
    return {};
  }
  const auto* qma = provider.as<quillmere_dat::archive::QmaContainer>();
  if (!qma) {
    // The container is neither a DAT database nor a QMA archive, so only the JSON object is closed
    // and no further text is printed.
    printer->end([](JsonWriter& j) { j.end_object(); }, no_text);
    return {};
  }
  const auto& reader = qma->reader();
  // item rather than end is used here, which keeps the JSON object open for the namespace counts
  // added afterwards.
  printer->item(
      [&](JsonWriter& j) {
        j.member("version", reader.version()).member("index_offset", reader.index_offset());
        j.member("metadata_size", reader.metadata_size());
      },
      [&](LineWriter& w) {
        w.line("Version:     {}", reader.version());
        w.line("Index Offs:  0x{:08X}", reader.index_offset());
        w.line("Meta Size:   {}", reader.metadata_size());
      });
  std::map<std::string, std::uint64_t, std::less<>> counts;  // byte-wise label order
  QM_TRY_VOID(count_by_record_namespace(reader, counts));
  printer->end(
      [&](JsonWriter& j) {
        j.key("namespaces").begin_array();
        for (const auto& [label, count] : counts)
          j.begin_object().member("namespace", label).member("entries", count).end_object();
        j.end_array().end_object();
      },
      [&](LineWriter& w) {
        w.line("Namespaces:  {}", counts.size());
        for (const auto& [label, count] : counts) w.line("  {} -> {} entries", label, count);
      });
  return {};
}

}  // namespace dat_tool
