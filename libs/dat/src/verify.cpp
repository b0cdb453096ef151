#include "quillmere_dat/verify.hpp"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "quillmere_dat/container_walk.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/lrs.hpp"

namespace quillmere_dat {

namespace {

using archive::NamespaceSpan;
using archive::QmaEntry;
using archive::QmaReader;

std::string join(const std::vector<std::string>& problems) {
  std::string text;
  for (const auto& p : problems) {
    if (!text.empty()) text += "; ";
    text += p;
  }
  return text;
}

// The decoder never fails, so a damaged compressed stream shows only as output shorter than the
// size it declares.
VerifyCounts verify_dat(const DatDatabase& db, const EntrySelection& select, const VerifyObserver& observer) {
  VerifyCounts counts;
  const auto kind = dataset_kind(db.header());
  const auto ns = dat_namespace_label(db);
  const auto ids = db.sorted_ids();
  observer.start(ids.size());
  for (const std::uint32_t id : ids) {
    const auto& entry = db.entries().at(id);
    if (!select.matches(id, static_cast<std::uint32_t>(entry.file_type_in_dat(kind)))) {
      observer.advance(0);
      continue;
    }
    ++counts.checked;
    auto stored = db.read_file_data(entry.offset, entry.size);
    if (!stored) {
      ++counts.damaged;
      observer.damaged(ns, id, stored.error().message());
      observer.advance(0);
      continue;
    }
    std::uint64_t bytes = stored->size();
    if (entry.is_compressed() && stored->size() >= 4) {
      std::uint32_t declared;
      std::memcpy(&declared, stored->data(), 4);
      const auto payload = utils::decompress_lrs(*stored);
      bytes = payload.size();
      if (payload.size() != declared) {
        ++counts.damaged;
        observer.damaged(ns, id, fmt::format("Compressed data yields {} of its {} bytes", payload.size(), declared));
      }
    }
    observer.advance(bytes);
  }
  return counts;
}

bool key_less(const QmaEntry& a, const QmaEntry& b) {
  if (a.namespace_bytes != b.namespace_bytes) return a.namespace_bytes < b.namespace_bytes;
  return a.file_id < b.file_id;
}

ChainResult<void> verify_span(const QmaReader& reader, const NamespaceSpan& span, const EntrySelection& select,
                              const VerifyObserver& observer, VerifyCounts& counts) {
  std::optional<QmaEntry> previous;
  return for_each_span_record(reader, span, [&](std::uint32_t, const QmaEntry& e) -> ChainResult<void> {
    if (!select.matches(e.file_id, e.type_id)) {
      previous = e;  // order is a property of the whole index, selected or not
      observer.advance(0);
      return {};
    }
    ++counts.checked;
    std::vector<std::string> problems;
    if (e.namespace_bytes != span.ns.bytes()) {
      auto own = e.namespace_id();
      problems.push_back(own ? fmt::format("index record names namespace {} inside the span of {}", own->as_str(),
                                           span.ns.as_str())
                             : fmt::format("index record names no valid namespace ({})", own.error().message()));
    }
    if (previous && !key_less(*previous, e)) {
      if (!key_less(e, *previous)) problems.push_back("duplicate index record");
      else problems.push_back(fmt::format("index record out of order after {:08X}", previous->file_id));
    }
    previous = e;
    if (!e.is_compressed() && e.size != e.comp_size)
      problems.push_back(fmt::format("size {} differs from stored size {}", e.size, e.comp_size));
    std::uint64_t bytes = 0;
    if (auto payload = reader.read_entry_data(e); !payload) problems.push_back(payload.error().message());
    else bytes = payload->size();
    if (!problems.empty()) {
      ++counts.damaged;
      observer.damaged(span.ns.as_str(), e.file_id, join(problems));
    }
    observer.advance(bytes);
    return {};
  });
}

}  // namespace

ChainResult<VerifyCounts> verify_container(const Provider& provider, const std::filesystem::path& path, Namespace ns,
                                           const EntrySelection& select, const VerifyObserver& observer) {
  if (const auto* db = provider.dat()) return verify_dat(*db, select, observer);
  const auto& reader = *provider.qma();
  auto spans = select_spans(reader, path, ns);
  if (!spans) return std::unexpected(std::move(spans).error());
  std::uint64_t total = 0;
  for (const auto& span : *spans) total += span.entry_count;
  observer.start(total);
  VerifyCounts counts;
  for (const auto& span : *spans)
    if (auto r = verify_span(reader, span, select, observer, counts); !r) return std::unexpected(std::move(r).error());
  return counts;
}

}  // namespace quillmere_dat
