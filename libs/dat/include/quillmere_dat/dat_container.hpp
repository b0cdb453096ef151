#pragma once
// A DAT database as a container: one namespace (its dataset's), entries in ascending ID order,
// and the payload rule of LRS compression.
#include <mutex>
#include <vector>

#include "quillmere_dat/database.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/provider.hpp"

namespace quillmere_dat {

// The payload of a DAT entry as every command sees it: the stored bytes, or for a compressed entry
// their LRS decoding. Stored data of 0 to 3 bytes holds no size field and is the payload as it is;
// longer data that decodes to another length than its first four bytes declare is damaged,
// Corruption "Compressed data yields {} of its {} bytes".
DatResult<std::vector<std::uint8_t>> dat_payload(std::vector<std::uint8_t> stored, bool compressed);

class DatContainer final : public Container {
 public:
  explicit DatContainer(DatDatabase db);

  const DatDatabase& database() const { return db_; }

  std::string_view kind_label() const override { return "DAT"; }
  const utils::File* file() const override { return &db_.file(); }
  std::uint64_t entry_count() const override { return db_.entries().size(); }
  const std::vector<NamespaceGroup>& namespaces() const override { return groups_; }
  bool namespaced() const override { return false; }
  void read_entries(std::uint32_t group, std::uint64_t first, std::uint32_t count, EntryBlock& block) const override;
  DatResult<Entry> find(Namespace ns, std::uint32_t id) const override;
  DatResult<std::vector<std::uint8_t>> read_payload(const Entry& entry, archive::Decompressor* ctx) const override;
  DatResult<std::optional<std::vector<std::uint8_t>>> payload_from_stored(const Entry& entry,
                                                                          std::span<const std::uint8_t> stored,
                                                                          archive::Decompressor* ctx) const override;
  DatResult<std::uint64_t> payload_size(const Entry& entry) const override;
  DatResult<std::vector<std::uint8_t>> payload_head(const Entry& entry, std::size_t n,
                                                    archive::Decompressor* ctx) const override;
  std::uint64_t read_cost(const Entry& entry) const override;
  // The entry's block chain, as read_file_data walks it.
  DatResult<std::vector<Extent>> stored_extents(const Entry& entry) const override;
  // The header, every directory node's blocks, and the link of every block of every entry's chain.
  DatResult<void> layout_extents(const ExtentSink& sink) const override;
  DatResult<std::vector<Extent>> read_stored(const Entry& entry, std::span<std::uint8_t> out,
                                             std::vector<Extent>* layout) const override;
  DatResult<void> shared_layout_extents(const ExtentSink& sink) const override;
  // "DAT dataset {dataset} subset {subset}", from the header.
  std::string dataset() const override;
  bool compressed(const Entry& entry) const override;
  EntryFacts facts(const Entry& entry) const override;
  void list_line(const Entry& entry, std::string& out) const override;
  std::vector<std::string> info_lines(const Entry& entry) const override;

 private:
  Entry entry_of(const DatFileEntry& e) const;
  static DatFileEntry record_of(const Entry& e);
  const std::vector<Entry>& sorted() const;

  DatDatabase db_;
  DatDatasetKind kind_;
  std::vector<NamespaceGroup> groups_;
  // The entries in ID order, made by the first walk: lookups never need them.
  mutable std::once_flag sorted_once_;
  mutable std::vector<Entry> sorted_;
};

}  // namespace quillmere_dat
