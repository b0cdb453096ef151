/*
 * Turns fuzzer input into a Container description, writes it as a file, and can then revise or
 * damage it. Every choice is drawn in order from one FuzzedDataProvider, so the same input always
 * rebuilds the same file. some_container picks DAT settings or archive namespaces, then draws up
 * to 12 entries through some_entry and some_payload, which call the record generators and
 * sometimes corrupt the result. revised applies patch-like edits to a copy, and write_container
 * hands the list to DatBuilder or QmaWriter. damage flips bytes afterwards, WorkDir holds the
 * files, and require and violated turn a failed property into an abort.
 */
#pragma once
// Valid containers built from a fuzzer's bytes: DAT databases (any block size, tree shape,
// scattered chains, LRS entries) and archives (several namespaces, zstd entries, pruned
// markers) holding records made by the fixture builders, so the commands get past the
// containers' checks into the record decoders and their own deep paths.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "container_fixtures.hpp"
#include "dat_builder.hpp"
#include "landscape.hpp"
#include "quillmere_dat/archive/writer.hpp"
#include "records_builder.hpp"
#include "sample_parts.hpp"
#include "spell_builder.hpp"

namespace qm_fuzz {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A property the target checks did not hold: reported as a crash, so the fuzzer keeps the input.
[[noreturn]] inline void violated(const char* what) {
  // The message goes to stderr before the abort, so the crash report shows which property failed.
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}
inline void require(bool holds, const char* what) {
  if (!holds) violated(what);
}

// A folder of this process's own, emptied before each input; in memory where the system has
// such a folder, since the commands sync what they write and a disk would make each run slow.
class WorkDir {
 public:
  // Picks TMPDIR when it is set and non-empty, else /dev/shm when it exists, else /tmp. The
  // process ID in the name keeps parallel fuzzing processes apart, and remove_all clears anything
  // left by an earlier process with the same ID.
  WorkDir() {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = tmp && *tmp ? fs::path(tmp) : fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::path("/tmp");
    path_ = base / ("qm-fuzz-work-" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~WorkDir() {
    // The error_code form keeps the destructor from throwing if removal fails.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Copies are deleted because each copy's destructor would remove the same folder.
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const fs::path& clear() const {
    // Entries are collected before any is removed, so the directory is not changed while it is
    // iterated. The folder itself stays, and its path is returned.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(path_)) left.push_back(e.path());
    for (const auto& p : left) fs::remove_all(p);
    return path_;
  }

 private:
  fs::path path_;
};

inline Bytes read_bytes(const fs::path& path) {
  // A missing or unreadable file reads as an empty vector.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void write_bytes(const fs::path& path, const Bytes& bytes) {
  // Truncates any existing file at path.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes some_bytes(FuzzedDataProvider& in, std::size_t max) {
  // The length is drawn first, and ConsumeBytes returns fewer bytes once the input runs out.
  return in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, max));
}
template <class T, std::size_t N>
T pick(FuzzedDataProvider& in, const T (&choices)[N]) {
  // Every choice can be drawn; a spent input gives the lowest index, which is the first choice.
  return choices[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}
// Ordinary values mostly; any bit pattern (NaN, infinities, huge) now and then.
inline float some_float(FuzzedDataProvider& in) {
  // One time in eight the bits are taken raw, so NaN, infinities and huge values reach the
  // decoders.
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return std::bit_cast<float>(in.ConsumeIntegral<std::uint32_t>());
  return in.ConsumeFloatingPointInRange<float>(-400.0f, 400.0f);
}
inline double some_double(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
  return in.ConsumeFloatingPointInRange<double>(-1e6, 1e6);
}
// Valid UTF-8 (what the spell builder's text encoder takes): ASCII, Latin-1, windows-1252
// punctuation and characters only UTF-8 holds.
inline std::string some_text(FuzzedDataProvider& in, std::size_t max) {
  // Each piece is one whole character of one to four bytes, so any concatenation stays valid
  // UTF-8. max limits the number of pieces, not bytes.
  static constexpr const char* kPieces[] = {"a", "Z", " ", "7", "'", "\"", "\\", "\n", "\t", "\x01", "\xC3\xA9",
                                            "\xE2\x82\xAC", "\xE2\x80\x94", "\xE6\x97\xA5", "\xF0\x9F\x94\xA5"};
  std::string s;
  const auto n = in.ConsumeIntegralInRange<std::size_t>(0, max);
  for (std::size_t i = 0; i < n; ++i) s += pick(in, kPieces);
  return s;
}

inline quillmere_records::landblock::Frame some_frame(FuzzedDataProvider& in) {
  quillmere_records::landblock::Frame f;
  f.origin = {some_float(in), some_float(in), some_float(in)};
  f.orientation = {some_float(in), some_float(in), some_float(in), some_float(in)};
  return f;
}

inline qm_test::RawWeenie some_weenie(FuzzedDataProvider& in) {
  qm_test::RawWeenie w;
  w.class_id = in.ConsumeIntegralInRange<std::uint32_t>(0, 40);  // few values, so weenie-find hits
  w.weenie_type = in.ConsumeIntegral<std::uint8_t>();
  // unused here and pad_byte below are zero half the time and arbitrary otherwise.
  w.unused = in.ConsumeBool() ? 0 : in.ConsumeIntegral<std::uint32_t>();
  // Up to eight properties of random kinds. Keys 0 to 40 are drawn without checking for repeats,
  // so one kind can hold the same key twice.
  const int n = in.ConsumeIntegralInRange<int>(0, 8);
  for (int i = 0; i < n; ++i) {
    const auto key = in.ConsumeIntegralInRange<std::uint32_t>(0, 40);
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0: w.ints.emplace_back(key, in.ConsumeIntegral<std::int32_t>()); break;
      case 1: w.int64s.emplace_back(key, in.ConsumeIntegral<std::int64_t>()); break;
      case 2: w.bools.emplace_back(key, in.ConsumeIntegral<std::uint8_t>()); break;
      case 3: w.floats.emplace_back(key, some_double(in)); break;
      case 4: w.strings.emplace_back(key, in.ConsumeRandomLengthString(24)); break;
      case 5: w.data_ids.emplace_back(key, in.ConsumeIntegral<std::uint32_t>()); break;
      default: w.instance_ids.emplace_back(key, in.ConsumeIntegral<std::uint32_t>()); break;
    }
  }
  w.pad_byte = in.ConsumeBool() ? 0 : in.ConsumeIntegral<std::uint8_t>();
  return w;
}

inline Bytes some_weenie_table(FuzzedDataProvider& in, std::uint32_t id) {
  qm_test::RawWeenieTable t;
  // Half the time the table's ID matches the ID it is stored under; otherwise it is any value.
  t.id = in.ConsumeBool() ? id : in.ConsumeIntegral<std::uint32_t>();
  const int n = in.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < n; ++i) {
    const auto key = in.ConsumeIntegralInRange<std::uint32_t>(0, 40);
    t.entries.emplace_back(key, some_weenie(in));
  }
  // One time in eight, count is set to 0 to 6 regardless of how many entries were added.
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) t.count = in.ConsumeIntegralInRange<std::uint16_t>(0, 6);
  return qm_test::weenie_table_payload(t);
}

inline Bytes some_spell_table(FuzzedDataProvider& in) {
  qm_test::SpellTableBuilder b;
  const int spells = in.ConsumeIntegralInRange<int>(0, 5);
  for (int i = 0; i < spells; ++i) {
    // IDs from 1 to 6000 are drawn freely, so one table can receive the same ID twice.
    const auto id = in.ConsumeIntegralInRange<std::uint32_t>(1, 6000);
    const auto school = in.ConsumeIntegralInRange<std::uint32_t>(0, 6);
    const auto category = in.ConsumeIntegralInRange<std::uint32_t>(0, 12);
    const auto meta = in.ConsumeIntegralInRange<std::uint32_t>(0, 16);
    auto name = some_text(in, 12);
    auto description = some_text(in, 24);
    auto spell = qm_test::make_spell(id, std::move(name), std::move(description), school, category, meta);
    spell.base_range_constant = some_float(in);
    spell.base_range_mod = some_float(in);
    spell.recovery_interval = in.ConsumeIntegral<std::uint64_t>();
    spell.bitfield = in.ConsumeIntegral<std::uint32_t>();
    // One spell in six goes through add_spell_raw with two raw byte strings of up to 12 bytes,
    // rather than through add_spell alone.
    if (in.ConsumeIntegralInRange<int>(0, 5) == 0) {
      auto raw_name = some_bytes(in, 12);
      b.add_spell_raw(id, spell, std::move(raw_name), some_bytes(in, 12));
    } else {
      b.add_spell(id, spell);
    }
  }
  const int sets = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < sets; ++i) {
    std::vector<qm_test::TierSpec> tiers;
    const int n = in.ConsumeIntegralInRange<int>(0, 3);
    for (int t = 0; t < n; ++t) {
      std::vector<std::uint32_t> ids;
      const int k = in.ConsumeIntegralInRange<int>(0, 4);
      for (int s = 0; s < k; ++s) ids.push_back(in.ConsumeIntegralInRange<std::uint32_t>(0, 6000));
      std::optional<std::int32_t> count;
      // A tier's count is set one time in eight, and it can be negative (-3 to -1).
      if (in.ConsumeIntegralInRange<int>(0, 7) == 0) count = in.ConsumeIntegralInRange<std::int32_t>(-3, 6);
      const auto key = in.ConsumeIntegralInRange<std::uint32_t>(0, 10);
      tiers.emplace_back(key, std::move(ids), count);
    }
    const auto set_id = in.ConsumeIntegralInRange<std::uint32_t>(0, 200);
    b.add_set(set_id, std::move(tiers));
  }
  // One table in six gets up to eight trailing bytes.
  if (in.ConsumeIntegralInRange<int>(0, 5) == 0) b.trailing(some_bytes(in, 8));
  return b.build();
}

// Landblocks of a 4 by 4 corner of the world, so maps stay small.
inline std::uint16_t some_xxyy(FuzzedDataProvider& in) {
  // x runs from 0x20 to 0x23 and y from 0x30 to 0x33, so draws of 2 and 1 give 0x2231.
  return static_cast<std::uint16_t>((0x20 + in.ConsumeIntegralInRange<int>(0, 3)) << 8 |
                                    (0x30 + in.ConsumeIntegralInRange<int>(0, 3)));
}

inline Bytes some_terrain(FuzzedDataProvider& in, std::uint16_t xxyy) {
  // The Landscape constructor argument is drawn from 1 to 4, and each override below happens one
  // time in four.
  const qm_test::Landscape land(in.ConsumeIntegralInRange<std::uint32_t>(1, 4));
  auto lb = land.terrain(xxyy, in.ConsumeBool());
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) lb.has_objects = in.ConsumeIntegral<std::uint32_t>();
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
    for (auto& h : lb.height) h = in.ConsumeIntegral<std::uint8_t>();
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
    for (auto& t : lb.terrain) t = in.ConsumeIntegral<std::uint16_t>();
  return qm_test::cell_landblock_payload(lb);
}

inline Bytes some_static_objects(FuzzedDataProvider& in, std::uint16_t xxyy) {
  const qm_test::Landscape land(in.ConsumeIntegralInRange<std::uint32_t>(1, 4));
  auto info = land.static_objects(xxyy);
  // num_cells is kept or replaced, and the object list is cut to at most a drawn 0 to 4.
  info.num_cells = in.ConsumeBool() ? info.num_cells : in.ConsumeIntegralInRange<std::uint32_t>(0, 300);
  info.objects.resize(std::min<std::size_t>(info.objects.size(), in.ConsumeIntegralInRange<std::size_t>(0, 4)));
  // Buildings are resized half the time. Each building may then get a random frame, a leaf count,
  // and a resized portal list with random flags and stab lists.
  if (in.ConsumeBool()) info.buildings.resize(in.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& b : info.buildings) {
    if (in.ConsumeBool()) b.frame = some_frame(in);
    b.num_leaves = in.ConsumeIntegralInRange<std::uint32_t>(0, 9);
    if (in.ConsumeBool()) b.portals.resize(in.ConsumeIntegralInRange<std::size_t>(0, 3));
    for (auto& p : b.portals) {
      p.flags = in.ConsumeIntegral<std::uint16_t>();
      p.stab_list.resize(in.ConsumeIntegralInRange<std::size_t>(0, 5));
      for (auto& s : p.stab_list) s = in.ConsumeIntegral<std::uint16_t>();
    }
  }
  // A restriction table is built and assigned only when the final pack_mask, which may be drawn
  // from input, has kHasRestrictionTable set.
  info.pack_mask = in.ConsumeBool() ? info.pack_mask : in.ConsumeIntegral<std::uint16_t>();
  if (info.pack_mask & quillmere_records::landblock::LandblockInfo::kHasRestrictionTable) {
    quillmere_records::landblock::RestrictionTable table;
    const int n = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < n; ++i) {
      const auto key = in.ConsumeIntegral<std::uint32_t>();
      table.tables[key] = in.ConsumeIntegral<std::uint32_t>();
    }
    info.restriction_tables = std::move(table);
  }
  return qm_test::landblock_info_payload(info);
}

// A record, a native file or plain bytes, under an ID of its kind.
inline std::pair<std::uint32_t, Bytes> some_payload(FuzzedDataProvider& in) {
  // Built once per process and reused for every texture and sound payload.
  static const Bytes texture = qm_sample::jpeg_texture();
  static const Bytes sound = qm_sample::tone_sound();
  // low is drawn before the case, so it is consumed even by cases that ignore it. It supplies the
  // ID's low bits, allowing 16 IDs per kind.
  const auto low = in.ConsumeIntegralInRange<std::uint32_t>(0, 15);
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    // Any ID with up to 64 random bytes.
    case 0: return {in.ConsumeIntegral<std::uint32_t>(), some_bytes(in, 64)};
    case 1: return {0x01000000 | low, qm_test::prose(in.ConsumeIntegralInRange<std::size_t>(0, 700), low)};
    case 2: return {0x02000000 | low, qm_test::noise(in.ConsumeIntegralInRange<std::size_t>(0, 300), low)};
    case 3: return {0x0E00000E, some_spell_table(in)};
    case 4: return {0x0E100000 | low, qm_test::weenie_payload(some_weenie(in))};
    // Passes its own ID, so the table's ID matches when some_weenie_table keeps it.
    case 5: return {0x0E000000 | low, some_weenie_table(in, 0x0E000000 | low)};
    case 6: {
      const auto xxyy = some_xxyy(in);
      return {std::uint32_t{xxyy} << 16 | 0xFFFF, some_terrain(in, xxyy)};
    }
    case 7: {
      const auto xxyy = some_xxyy(in);
      return {std::uint32_t{xxyy} << 16 | 0xFFFE, some_static_objects(in, xxyy)};
    }
    case 8: return {0x06000000 | low, texture};
    default: return {0x0A000000 | low, sound};
  }
}

struct Entry {
  std::string ns;  // archives only
  std::uint32_t id = 0;
  std::uint32_t type = 0;  // archives only
  Bytes payload;
  bool compressed = false;  // DAT: stored LRS-encoded
  bool pruned = false;      // archives: a pruned marker
};

struct Container {
  bool archive = false;
  // DAT database
  std::uint32_t block_size = 1024, dataset = 1;
  // DAT tree settings. some_container overwrites all four for a DAT, and write_container skips
  // scatter and spread when they are zero.
  std::uint32_t per_node = 61, children = 62, scatter = 0, spread = 0;
  // archive
  bool zstd = false;
  std::vector<Entry> entries;  // unique IDs per namespace

  const char* extension() const { return archive ? ".qma" : ".dat"; }
};

// Draws the payload, perhaps damages it, then fills the container-specific fields. For an archive,
// namespaces must not be empty.
inline Entry some_entry(FuzzedDataProvider& in, const Container& c, const std::vector<std::string>& namespaces) {
  Entry e;
  auto [id, payload] = some_payload(in);
  e.id = id;
  e.payload = std::move(payload);
  // A few bytes changed or the end cut off: a record that still mostly decodes.
  if (!e.payload.empty() && in.ConsumeIntegralInRange<int>(0, 5) == 0) {
    // Applies to one entry in six: up to three bytes are replaced at drawn positions, then half
    // the time the payload is cut to 0 to its size bytes, possibly empty.
    const int n = in.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < n; ++i) {
      const auto at = in.ConsumeIntegralInRange<std::size_t>(0, e.payload.size() - 1);
      e.payload[at] = in.ConsumeIntegral<std::uint8_t>();
    }
    if (in.ConsumeBool()) e.payload.resize(in.ConsumeIntegralInRange<std::size_t>(0, e.payload.size()));
  }
  if (c.archive) {
    e.ns = namespaces[in.ConsumeIntegralInRange<std::size_t>(0, namespaces.size() - 1)];
    // The type is usually the ID's top byte, e.g. 6 for 0x06000003, and one time in six any value.
    e.type = in.ConsumeIntegralInRange<int>(0, 5) == 0 ? in.ConsumeIntegral<std::uint32_t>() : id >> 24;
    // Pruned one time in eight.
    e.pruned = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  } else {
    e.compressed = in.ConsumeBool();
  }
  return e;
}

inline Container some_container(FuzzedDataProvider& in) {
  Container c;
  c.archive = in.ConsumeBool();
  std::vector<std::string> namespaces;
  if (c.archive) {
    c.zstd = in.ConsumeBool();
    static constexpr const char* kLabels[] = {"eor/portal", "eor/cell", "eor/local", "x"};
    const int n = in.ConsumeIntegralInRange<int>(1, 3);
    // Half the labels come from the fixed list and half are arbitrary strings of up to 12
    // characters, which the writer may refuse.
    for (int i = 0; i < n; ++i) namespaces.emplace_back(in.ConsumeBool() ? pick(in, kLabels) : in.ConsumeRandomLengthString(12));
  } else {
    static constexpr std::uint32_t kBlockSizes[] = {64, 128, 256, 1024};
    c.block_size = pick(in, kBlockSizes);
    c.dataset = in.ConsumeIntegralInRange<std::uint32_t>(1, 2);
    c.per_node = in.ConsumeIntegralInRange<std::uint32_t>(1, 61);
    c.children = in.ConsumeIntegralInRange<std::uint32_t>(1, 62);
    // Zero means off, and write_container applies scatter and spread only when they are non-zero.
    c.scatter = in.ConsumeBool() ? in.ConsumeIntegral<std::uint16_t>() : 0;
    c.spread = in.ConsumeBool() ? in.ConsumeIntegral<std::uint16_t>() : 0;
  }
  std::set<std::pair<std::string, std::uint32_t>> seen;
  const int n = in.ConsumeIntegralInRange<int>(0, 12);
  for (int i = 0; i < n; ++i) {
    auto e = some_entry(in, c, namespaces);
    // A repeated (ns, id) pair is dropped. DAT entries have an empty ns, so they are unique by ID
    // alone.
    if (seen.emplace(e.ns, e.id).second) c.entries.push_back(std::move(e));
  }
  return c;
}

// The same container after a made-up patch: entries removed, replaced or added.
inline Container revised(FuzzedDataProvider& in, Container c) {
  // Namespaces are taken from existing entries, duplicates included, so common ones are picked
  // more often. An empty container falls back to eor/portal.
  std::vector<std::string> namespaces;
  for (const auto& e : c.entries) namespaces.push_back(e.ns);
  if (namespaces.empty()) namespaces.emplace_back("eor/portal");
  const int edits = in.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < edits; ++i) {
    // at may equal size, one past the end, which makes removal and replacement do nothing.
    const auto at = in.ConsumeIntegralInRange<std::size_t>(0, c.entries.size());
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        if (at < c.entries.size()) c.entries.erase(c.entries.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 1:
        if (at < c.entries.size()) {
          auto e = some_entry(in, c, namespaces);
          // A replacement keeps the entry's ID, namespace, type and flags and takes only the new
          // payload.
          c.entries[at].payload = std::move(e.payload);
        }
        break;
      default: {
        auto e = some_entry(in, c, namespaces);
        // A new entry is added only if its (ns, id) pair is not already present, keeping IDs
        // unique per namespace.
        const bool fresh = std::none_of(c.entries.begin(), c.entries.end(),
                                        [&](const Entry& old) { return old.ns == e.ns && old.id == e.id; });
        if (fresh) c.entries.push_back(std::move(e));
      }
    }
  }
  return c;
}

// Writes the container; an archive entry the writer refuses (an invalid namespace label) is left
// out of `c`, so `c` then lists what the file holds.
inline void write_container(Container& c, const fs::path& path) {
  if (!c.archive) {
    qm_test::DatBuilder b(c.block_size, c.dataset);
    // tree_shape always applies, while scatter and spread apply only when they were drawn
    // non-zero.
    b.tree_shape(c.per_node, c.children);
    if (c.scatter) b.scatter(c.scatter);
    if (c.spread) b.spread_nodes(c.spread);
    for (const auto& e : c.entries) b.add(e.id, e.payload, e.compressed);
    b.write(path);
    return;
  }
  quillmere_dat::archive::QmaWriter w;
  w.set_compress(c.zstd);
  // erase_if visits entries in list order, so entries reach the writer in that order.
  std::erase_if(c.entries, [&](const Entry& e) {
    auto added = e.pruned ? w.add_pruned(e.ns, e.id, e.type, e.payload) : w.add(e.ns, e.id, e.type, e.payload);
    return !added.has_value();
  });
  // A write failure after all adds is reported as a violated property.
  require(w.write(path).has_value(), "the archive writer writes a new file");
}

// Up to three bytes of the file changed, when the fuzzer asks for damage.
inline bool damage(FuzzedDataProvider& in, const fs::path& path) {
  // Zero changes means no damage. An empty file can't be damaged either, and both cases return
  // false.
  const int n = in.ConsumeIntegralInRange<int>(0, 3);
  if (n == 0) return false;
  auto bytes = read_bytes(path);
  if (bytes.empty()) return false;
  for (int i = 0; i < n; ++i) {
    const auto at = in.ConsumeIntegralInRange<std::size_t>(0, bytes.size() - 1);
    // XOR with 1 to 255 always changes the byte it hits, though two hits on the same byte can
    // cancel.
    bytes[at] ^= static_cast<std::uint8_t>(in.ConsumeIntegralInRange<int>(1, 255));
  }
  write_bytes(path, bytes);
  // true tells the caller the file may no longer be valid.
  return true;
}

}  // namespace qm_fuzz
