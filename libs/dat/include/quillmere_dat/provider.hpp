#pragma once
// The single source of payloads for every front end: a DAT database or a QMA archive, chosen
// by the path's extension. Its methods are const and read with positional reads, so one Provider
// may be shared between threads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere_dat/archive/reader.hpp"
#include "quillmere_dat/database.hpp"
#include "quillmere_dat/error_chain.hpp"

namespace quillmere_dat {

using Namespace = std::optional<std::string_view>;

class Provider {
 public:
  // Chooses the container by extension: "dat", "qma", else whichever of the two exists.
  static ChainResult<Provider> open(const std::filesystem::path& path);

  std::string_view kind_label() const { return dat() ? "DAT" : "QMA"; }
  std::uint64_t file_count() const;
  const DatDatabase* dat() const { return std::get_if<DatDatabase>(&impl_); }
  const archive::QmaReader* qma() const { return std::get_if<archive::QmaReader>(&impl_); }
  // The open container file (the front end keeps its outputs off it).
  const utils::File& file() const { return dat() ? dat()->file() : qma()->file(); }

  DatResult<std::vector<std::uint8_t>> get_file_in_namespace(Namespace ns, std::uint32_t id) const;
  // A DAT database has no archive entries: it answers with none.
  DatResult<std::optional<archive::QmaEntry>> get_qma_entry(Namespace ns, std::uint32_t id) const;
  // "{:08X}.bin", or "{ns}_{:08X}.bin" for an archive entry whose namespace resolves.
  std::string default_export_name(Namespace ns, std::uint32_t id) const;

 private:
  explicit Provider(DatDatabase db) : impl_(std::move(db)) {}
  explicit Provider(archive::QmaReader r) : impl_(std::move(r)) {}
  std::variant<DatDatabase, archive::QmaReader> impl_;
};

// A user-typed file ID: "0x" hexadecimal, else decimal, else hexadecimal without prefix.
ChainResult<std::uint32_t> parse_id_auto(std::string_view text);
// Hexadecimal digits with an optional leading '+', as qma-pack reads file names.
ChainResult<std::uint32_t> parse_hex_u32(std::string_view text);
}  // namespace quillmere_dat
