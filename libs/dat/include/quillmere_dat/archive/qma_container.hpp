#pragma once
// A QMA archive as a container: its namespace spans in order, each span's index records in
// index order, and the payload rule of stored and zstd-compressed entries.
#include <vector>

#include "quillmere_dat/archive/reader.hpp"
#include "quillmere_dat/provider.hpp"

namespace quillmere_dat::archive {

class QmaContainer final : public Container {
 public:
  explicit QmaContainer(QmaReader reader);

  const QmaReader& reader() const { return reader_; }

  std::string_view kind_label() const override { return "QMA"; }
  const utils::File* file() const override { return &reader_.file(); }
  std::uint64_t entry_count() const override { return reader_.entry_count(); }
  const std::vector<NamespaceGroup>& namespaces() const override { return groups_; }
  bool namespaced() const override { return true; }
  void read_entries(std::uint32_t group, std::uint64_t first, std::uint32_t count, EntryBlock& block) const override;
  DatResult<Entry> find(Namespace ns, std::uint32_t id) const override;
  DatResult<std::vector<std::uint8_t>> read_payload(const Entry& entry, Decompressor* ctx) const override;
  DatResult<std::optional<std::vector<std::uint8_t>>> payload_from_stored(const Entry& entry,
                                                                          std::span<const std::uint8_t> stored,
                                                                          Decompressor* ctx) const override;
  DatResult<void> read_payload_to(const Entry& entry, const PayloadSink& sink, Decompressor* ctx) const override;
  DatResult<std::uint64_t> payload_size(const Entry& entry) const override;
  DatResult<std::vector<std::uint8_t>> payload_head(const Entry& entry, std::size_t n,
                                                    Decompressor* ctx) const override;
  std::uint64_t read_cost(const Entry& entry) const override;
  // One range: the record's offset and stored size, inside the file.
  DatResult<std::vector<Extent>> stored_extents(const Entry& entry) const override;
  // The header, the namespace metadata and the index.
  DatResult<void> layout_extents(const ExtentSink& sink) const override;
  bool compressed(const Entry& entry) const override;
  EntryFacts facts(const Entry& entry) const override;
  void list_line(const Entry& entry, std::string& out) const override;
  std::vector<std::string> info_lines(const Entry& entry) const override;

  // The index record an entry came from, less its namespace bytes.
  static QmaEntry record_of(const Entry& entry);

 private:
  Entry entry_of(const QmaEntry& e, std::uint32_t group) const;

  QmaReader reader_;
  std::vector<NamespaceGroup> groups_;
};

}  // namespace quillmere_dat::archive
