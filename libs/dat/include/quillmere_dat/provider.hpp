#pragma once
// Every kind of container the tool reads, behind one interface. A Container (a DAT database, an
// archive, or any other kind) says what entries it holds, in the order a walk visits them, and
// reads each entry's payload by the one payload rule of its kind. Commands, the mount, the Python
// module and the renderers see a Provider, the handle a front end opens by path, and never the
// kind behind it.
//
// Threads: every Container method is const and reads with positional reads, so one container
// (and the Provider owning it) may be shared by threads; a Decompressor passed in belongs to the
// calling thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_dat/archive/namespace.hpp"
#include "quillmere_dat/archive/reader.hpp"
#include "quillmere_dat/error_chain.hpp"
#include "quillmere_dat/extent.hpp"
#include "quillmere_dat/sha256.hpp"

namespace quillmere_dat {

using Namespace = std::optional<std::string_view>;

// One entry as every consumer sees it: what names, selects and sizes it, and where the container
// finds its stored bytes again.
struct Entry {
  std::uint64_t offset = 0;  // where the stored bytes begin, in the container's own terms
  std::uint32_t id = 0;
  std::uint32_t type = 0;  // the type code list shows
  std::uint32_t stored_size = 0;
  std::uint32_t size = 0;  // the payload size the record states (a DAT entry: its stored size)
  std::uint32_t flags = 0;  // the record's own flag bits
  std::uint32_t group = 0;  // its namespace: a position in Container::namespaces()
};

// A namespace of a container: an archive's span, or a DAT database's one dataset (labelled when
// the dataset names one).
struct NamespaceGroup {
  std::optional<archive::ResourceNamespace> ns;
  std::uint64_t entries = 0;
};

// A run of entries as read from the container: those read, and the error that stopped the read
// early, if any (the entries before it are kept).
struct EntryBlock {
  std::vector<Entry> entries;
  std::optional<ErrorChain> error;
  // Faults of single records that leave their payload readable (a record filed under the wrong
  // namespace), in order of `at`, the entry's position in `entries`.
  struct RecordProblem {
    std::size_t at = 0;
    std::string message;
    // Set when the record names no valid namespace at all: what reading its label fails with.
    std::optional<DatError> invalid_namespace;
  };
  std::vector<RecordProblem> record_problems;
  // Bytes a container may read the block through. A walk reuses one block for every read, so
  // neither these nor the entries are allocated again per block.
  std::vector<std::uint8_t> scratch;

  // Empty, keeping the storage.
  void clear() {
    entries.clear();
    error.reset();
    record_problems.clear();
  }
};

// The facts list and info give for an entry, in the order their JSON documents name them; a
// container leaves unset what its records do not hold.
struct EntryFacts {
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint32_t flags = 0;
  bool compressed = false;
  std::optional<bool> pruned;
  std::optional<std::uint32_t> stored_size;
  std::optional<std::uint32_t> timestamp, version;
};

using PayloadSink = std::function<DatResult<void>(std::span<const std::uint8_t>)>;

// A payload a container knows without reading it: its SHA-256 (the digest `hash` prints) and length.
struct KnownPayload {
  Sha256Digest sha256{};
  std::uint64_t size = 0;
};

class Container {
 public:
  Container() = default;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  virtual ~Container() = default;

  // "DAT", "QMA": the kind as meta and the Python module name it.
  virtual std::string_view kind_label() const = 0;
  // The open file the container reads, so writers keep their outputs off it; none for a
  // container that is not a file.
  virtual const utils::File* file() const = 0;
  virtual std::uint64_t entry_count() const = 0;
  // The namespaces in walk order; every entry belongs to one.
  virtual const std::vector<NamespaceGroup>& namespaces() const = 0;
  // Whether entries are told apart by namespace: `--namespace` picks one, and an entry is named
  // "{namespace}:{ID:08X}". A container of one dataset ignores the option and names entries by ID.
  virtual bool namespaced() const = 0;
  // Up to `count` entries of namespace `group` from position `first` within it, in walk order,
  // in one read where the kind allows, into `block` (cleared first; its storage is reused).
  virtual void read_entries(std::uint32_t group, std::uint64_t first, std::uint32_t count,
                            EntryBlock& block) const = 0;
  // The entry with this ID, in namespace `ns` when given and the container is namespaced;
  // NotFound (or the kind's lookup error) when there is none.
  virtual DatResult<Entry> find(Namespace ns, std::uint32_t id) const = 0;

  // The payload rule: the entry's payload as every command sees it, or why it is damaged.
  virtual DatResult<std::vector<std::uint8_t>> read_payload(const Entry& entry,
                                                            archive::Decompressor* ctx = nullptr) const = 0;
  // The same payload in pieces, with the same checks; the default reads it whole.
  virtual DatResult<void> read_payload_to(const Entry& entry, const PayloadSink& sink,
                                          archive::Decompressor* ctx = nullptr) const;
  // The payload rule over stored bytes the caller read (stored_extents' ranges, in order): none
  // when those bytes are the payload themselves, else the payload made of them, or why it is
  // damaged, as read_payload tells. The default reads the payload afresh.
  virtual DatResult<std::optional<std::vector<std::uint8_t>>> payload_from_stored(
      const Entry& entry, std::span<const std::uint8_t> stored, archive::Decompressor* ctx = nullptr) const;
  // The payload's length without reading it all, as a sound payload has it.
  virtual DatResult<std::uint64_t> payload_size(const Entry& entry) const = 0;
  // The payload's first min(n, length) bytes; the default reads it whole.
  virtual DatResult<std::vector<std::uint8_t>> payload_head(const Entry& entry, std::size_t n,
                                                            archive::Decompressor* ctx = nullptr) const;
  // The bytes reading the entry holds at once (stored form and payload), for memory limits.
  virtual std::uint64_t read_cost(const Entry& entry) const = 0;
  // The entry's payload when the container knows it without reading (a store's version records
  // every payload's digest): a payload so known reads back sound, with that digest and length.
  // None, the default, when only reading tells.
  virtual std::optional<KnownPayload> known_payload(const Entry& entry) const;

  // Where the entry's stored bytes lie in the container's file: byte ranges in order which,
  // concatenated, are exactly its stored bytes, each inside the file. The default fails: a
  // container that is not a file has none.
  virtual DatResult<std::vector<Extent>> stored_extents(const Entry& entry) const;
  // The byte ranges a reader reads to find the entries and their stored bytes again (header,
  // directory or index, block links), handed to `sink` in no particular order; a copy of the file
  // that keeps them gives every entry the same stored_extents. The default fails, as above.
  virtual DatResult<void> layout_extents(const ExtentSink& sink) const;
  // stored_extents with the bytes they hold read into `out` (entry.stored_size long, the extents'
  // total; empty to read none), in one pass where finding the ranges reads them anyway (a DAT
  // chain's blocks); `layout`, when given, gets the layout ranges that belong to this entry alone
  // (its chain's links, those read before a fault too). The default reads stored_extents' ranges.
  virtual DatResult<std::vector<Extent>> read_stored(const Entry& entry, std::span<std::uint8_t> out,
                                                     std::vector<Extent>* layout) const;
  // layout_extents without the ranges read_stored gives per entry: with those of every entry,
  // all of layout_extents. The default gives all of layout_extents.
  virtual DatResult<void> shared_layout_extents(const ExtentSink& sink) const;
  // What names the container's dataset across its versions (successive patches of one file
  // share it): by default its kind and its namespace labels.
  virtual std::string dataset() const;

  // Whether the entry's payload is stored compressed.
  virtual bool compressed(const Entry& entry) const = 0;
  // The raw facts of the entry's record, and the lines list (appended to `out`) and info print
  // for it.
  virtual EntryFacts facts(const Entry& entry) const = 0;
  virtual void list_line(const Entry& entry, std::string& out) const = 0;
  virtual std::vector<std::string> info_lines(const Entry& entry) const = 0;
};

// How one kind of container is recognised by its file name and opened.
struct ContainerKind {
  std::string_view extension;  // lower case, without the dot
  ChainResult<std::unique_ptr<const Container>> (*open)(const std::filesystem::path& path) = nullptr;
  // The kind_label() of its containers, and how one opens over a file already open for reading
  // (a file being rebuilt); none for a kind that is not a file.
  std::string_view label{};
  ChainResult<std::unique_ptr<const Container>> (*open_file)(utils::File file) = nullptr;
  // For a kind a path names otherwise than by its extension (a store's version, STORE@LABEL):
  // whether `path` names one of its containers. Such a kind has no extension; Provider::open asks
  // it before the extension rule and opens the path with `open` when it answers yes.
  bool (*names)(const std::filesystem::path& path) = nullptr;
  // For a kind that records its entries apart from the file (a store's version): a container
  // that walks those records and knows every payload (Container::known_payload) without opening
  // the file, and opens it once, on first need, for anything else. None: `open` serves.
  ChainResult<std::unique_ptr<const Container>> (*open_recorded)(const std::filesystem::path& path) = nullptr;
};

// What a front end needs of the container it opens: all of it, or, for a comparison of
// payloads by digest, what a kind records of its entries where it records them.
enum class Opening : std::uint8_t { Whole, Recorded };

// The kinds the libraries read, in the order the extension rule tries them: QMA archives, then
// DAT databases.
std::span<const ContainerKind> standard_container_kinds();

// The front end's handle on an open container: chosen by path, owned by the command (or the
// Python object) that opened it.
class Provider {
 public:
  // The first kind that names the path (`ContainerKind::names`), else the kind chosen by
  // extension ("dat", "qma"), else the first kind whose extension in place of the path's names a
  // file that exists.
  static ChainResult<Provider> open(const std::filesystem::path& path,
                                    std::span<const ContainerKind> kinds = standard_container_kinds(),
                                    Opening opening = Opening::Whole);
  explicit Provider(std::unique_ptr<const Container> container) : container_(std::move(container)) {}

  const Container& container() const { return *container_; }
  // The file it was opened from: the path given, or the one the extension rule found in its place.
  const std::filesystem::path& path() const { return path_; }
  // The kind's own interface, for output that differs by kind (meta); null for another kind.
  template <class Kind>
  const Kind* as() const {
    return dynamic_cast<const Kind*>(container_.get());
  }

  std::string_view kind_label() const { return container_->kind_label(); }
  std::uint64_t file_count() const { return container_->entry_count(); }
  const utils::File* file() const { return container_->file(); }
  // The container file's descriptor, or -1 when it is not a file.
  int file_descriptor() const { return file() ? file()->fd() : -1; }

  // The payload of the entry with this ID (in namespace `ns`, for a namespaced container).
  DatResult<std::vector<std::uint8_t>> get_file_in_namespace(Namespace ns, std::uint32_t id) const;
  // "{:08X}.bin", or "{ns}_{:08X}.bin" for an entry of a namespaced container.
  std::string default_export_name(Namespace ns, std::uint32_t id) const;

 private:
  std::unique_ptr<const Container> container_;
  std::filesystem::path path_;
};

// The label an entry's namespace has, if any.
const archive::ResourceNamespace* namespace_of(const Container& container, const Entry& entry);
// "{ID:08X}", or "{namespace}:{ID:08X}" for an entry of a namespaced container.
std::string entry_label(const Container& container, const Entry& entry);
// The label with "/", ":" and "\" as "_", so it can name a file or folder.
std::string safe_namespace_name(std::string_view label);

// A user-typed file ID: "0x" hexadecimal, else decimal, else hexadecimal without prefix.
ChainResult<std::uint32_t> parse_id_auto(std::string_view text);
// Hexadecimal digits with an optional leading '+', as qma-pack reads file names.
ChainResult<std::uint32_t> parse_hex_u32(std::string_view text);
}  // namespace quillmere_dat
