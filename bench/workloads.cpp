/*
 * Generates the benchmark fixtures deterministically from seeded random streams and writes each
 * one through ensure. ensure does nothing when the target exists; otherwise it fills a .partial
 * sibling and renames it into place. Two generators feed most files. for_each_cell_entry yields
 * landblocks of indoor cells plus a static-object record and a terrain record.
 * for_each_portal_entry draws a kind per entry from kKinds and fills a payload shaped like that
 * kind. The ensure_* functions pour these streams into DatBuilder, QmaStreamWriter, a flat stream
 * or loose files, while the spell, weenie and world files come from their own record builders.
 */
#include "workloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "dat_builder.hpp"
#include "landscape.hpp"
#include "quillmere_dat/archive/reader.hpp"
#include "quillmere_dat/archive/writer.hpp"
#include "quillmere_dat/file.hpp"
#include "records_builder.hpp"
#include "seeded_rng.hpp"
#include "spell_builder.hpp"

namespace qm_bench {

namespace {

using quillmere_records::landblock::CellLandblock;
using quillmere_records::landblock::Frame;
using quillmere_records::landblock::LandblockInfo;
using quillmere_records::landblock::Stab;

using Rng = qm_test::SeededRng;

// Appends v as four bytes, lowest first, whatever the host byte order: 0x01020304 becomes 04 03 02
// 01.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Copies the float's bit pattern into an integer so it is written little-endian like any other
// word.
void put_f32(std::vector<std::uint8_t>& out, float f) {
  std::uint32_t v;
  std::memcpy(&v, &f, 4);
  put_le(out, v);
}

// Writes `fill(tmp)` into a temporary beside `target` and renames it into place.
fs::path ensure(const fs::path& target, const std::function<void(const fs::path&)>& fill) {
  // An existing target is taken as complete, because only a fill that returned is ever renamed to
  // it; its content is not checked.
  if (fs::exists(target)) return target;
  auto tmp = target;
  tmp += ".partial";
  // A .partial left by an interrupted or failed fill is discarded first, so fill always starts
  // from nothing. If fill throws, the rename is skipped and the next call cleans up.
  fs::remove_all(tmp);
  std::fprintf(stderr, "make_workloads: writing %s\n", target.c_str());
  fill(tmp);
  fs::rename(tmp, target);
  return target;
}

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream state is checked only after the write, so a failed open and a short write end in
  // the same exception.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

quillmere_dat::utils::File create_file(const fs::path& path) {
  // Created with mode 0644 and truncated if it exists; O_CLOEXEC keeps the descriptor out of any
  // child process.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  return quillmere_dat::utils::File(fd);
}

// ---- cell entries ----

std::vector<std::uint8_t> indoor_cell(std::uint32_t id, Rng& rng) {
  // Flags, environment, surfaces, a position and a few visible-cell words, as an indoor cell has.
  std::vector<std::uint8_t> p;
  // The fixed part runs from 48 bytes (one surface, no portals) to 92 bytes (six surfaces, three
  // portals) before any padding.
  put_le(p, id);
  put_le(p, rng.below(4));
  const std::uint32_t surfaces = 1 + rng.below(6), portals = rng.below(4);
  // Surface count goes in the low byte and portal count in the next one, so 3 surfaces and 2
  // portals give 0x0203.
  put_le(p, surfaces | (portals << 8));
  put_le(p, 0x0D000000u + rng.below(3000));
  for (std::uint32_t s = 0; s < surfaces; ++s) put_le(p, 0x08000000u + rng.below(5000));
  for (int k = 0; k < 7; ++k) put_f32(p, static_cast<float>(rng.below(19200)) / 100.0f);
  for (std::uint32_t k = 0; k < portals; ++k) {
    // Portal targets keep the high half of id, so they stay in the same landblock. The low half is
    // a cell number from 0x100 to 0x12F, the range for_each_cell_entry emits.
    put_le(p, (id & 0xFFFF0000u) | (0x100 + rng.below(48)));
    put_le(p, rng.below(16));
  }
  const std::size_t target = 40 + rng.below(213);  // 40 to 252 bytes: one 256-byte block
  // Pads with 16-bit cell numbers until one more would pass target, and a fixed part already past
  // target gets no padding. Example: 48 fixed bytes and a target of 100 take 26 words and end at
  // exactly 100.
  while (p.size() + 2 <= target) {
    const auto v = static_cast<std::uint16_t>(0x100 + rng.below(48));
    p.push_back(static_cast<std::uint8_t>(v));
    p.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  // Caps the result at 252 bytes so one payload never needs more than one 256-byte block.
  p.resize(std::min<std::size_t>(p.size(), 252));
  return p;
}

// ---- portal entries ----

struct Kind {
  // prefix is the top byte of each ID, share is the probability pick_kind gives the kind, and lo
  // and hi bound the payload size drawn by log_uniform.
  std::uint32_t prefix;
  double share;
  std::size_t lo, hi;
};
// About 9.8 KiB per entry on average, so 100,000 entries come to about 0.95 GiB.
constexpr Kind kKinds[] = {
    {0x06, 0.250, 1024, 49152},      // textures
    {0x01, 0.250, 256, 32768},       // models
    {0x03, 0.100, 1024, 32768},      // animations
    {0x0A, 0.045, 4096, 131072},     // sounds
    {0x02, 0.100, 128, 4096},        // setups
    {0x08, 0.150, 32, 128},          // surfaces
    {0x23, 0.100, 256, 16384},       // string tables
    {0x06, 0.005, 262144, 1 << 20},  // large textures and sounds (every other one a sound)
};

// The index in kKinds of a kind drawn by the shares.
std::size_t pick_kind(Rng& rng) {
  // Walks the cumulative shares, subtracting each share until u falls inside one. With u = 0.55,
  // 0.25 and 0.25 are taken off, and the remaining 0.05 lands in animations (index 2). The last
  // kind catches any leftover.
  double u = rng.unit();
  std::size_t k = 0;
  while (k + 1 < std::size(kKinds) && u >= kKinds[k].share) u -= kKinds[k++].share;
  return k;
}

// A small fixed vocabulary, so text payloads repeat heavily.
const char* const kWords[] = {"the", "of", "gate", "a", "town", "north", "dark", "and", "to", "river", "stone",
                              "you", "tower", "in", "guard", "lord", "sword", "is", "mountain", "old", "road"};

void fill_random(std::vector<std::uint8_t>& p, Rng& rng) {
  // Eight random bytes per draw; the last chunk copies only what is left, so sizes need not be
  // multiples of eight.
  for (std::size_t i = 0; i < p.size(); i += 8) {
    const auto v = rng.next();
    std::memcpy(p.data() + i, &v, std::min<std::size_t>(8, p.size() - i));
  }
}
// Raw 32-bit pixels: smooth colour gradients, constant alpha and one noisy pixel in eight
// (zstd level 3 takes it to about a fifth).
void fill_pixels(std::vector<std::uint8_t>& p, Rng& rng) {
  constexpr std::size_t kWidth = 256;
  // Only whole 4-byte pixels are written, so up to three trailing bytes keep whatever p held.
  for (std::size_t i = 0; i + 4 <= p.size(); i += 4) {
    // Pixels are laid out row by row, 256 per row, so pixel 300 is x = 44, y = 1.
    const std::size_t x = (i / 4) % kWidth, y = (i / 4) / kWidth;
    const auto noise = rng.next();
    // One pixel in eight gets a jitter of 0 to 15 from higher bits of the same draw. The rest get
    // none, but every pixel still consumes one draw.
    const auto jitter = static_cast<std::uint8_t>((noise & 7) == 0 ? (noise >> 8) & 15 : 0);
    // Channels change slowly with x and y, so neighbours repeat; on tall images the casts wrap
    // values modulo 256. Pixel 300 without jitter gives 5, 2 and 129.
    p[i] = static_cast<std::uint8_t>(x / 8 + y / 5 + jitter);
    p[i + 1] = static_cast<std::uint8_t>(x / 16 + 2 * (y / 7));
    p[i + 2] = static_cast<std::uint8_t>(128 + x / 32 - y / 9 + jitter / 2);
    // Alpha is always 0xFF, and patch_portal_series relies on this to tell raw pixels from random
    // texture bytes.
    p[i + 3] = 0xFF;
  }
}
// Vertex-like floats from a random walk: exponents repeat, mantissas do not.
void fill_floats(std::vector<std::uint8_t>& p, Rng& rng) {
  float x = 0;
  for (std::size_t i = 0; i + 4 <= p.size(); i += 4) {
    // Steps of -0.5 to 0.5 keep consecutive values close so exponents repeat; every eighth value
    // restarts the walk at a whole number from 0 to 63.
    x += static_cast<float>(rng.unit() - 0.5);
    if ((i / 4) % 8 == 7) x = static_cast<float>(rng.below(64));
    std::memcpy(p.data() + i, &x, 4);
  }
}
// 16-bit sound: a few tones with noise.
void fill_audio(std::vector<std::uint8_t>& p, Rng& rng) {
  // Two frequencies per payload, in radians per sample: 0.01 to 0.06 and 0.002 to 0.012.
  const double f1 = 0.01 + rng.unit() * 0.05, f2 = 0.002 + rng.unit() * 0.01;
  for (std::size_t i = 0; i + 2 <= p.size(); i += 2) {
    const double t = static_cast<double>(i / 2);
    // Peak amplitude 9000 + 4000 plus noise of -256 to 255 stays below 13,256, inside the int16
    // range.
    const auto s = static_cast<std::int16_t>(9000 * std::sin(t * f1) + 4000 * std::sin(t * f2) +
                                             static_cast<double>(rng.below(512)) - 256);
    // Stored little-endian, low byte first.
    p[i] = static_cast<std::uint8_t>(s);
    p[i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8);
  }
}
void fill_text(std::vector<std::uint8_t>& p, Rng& rng) {
  std::size_t i = 0;
  while (i < p.size()) {
    const char* w = kWords[rng.below(std::size(kWords))];
    // A word may be cut off at the end of the buffer. A separator follows only while room remains,
    // and it is a newline one time in twelve.
    for (; *w && i < p.size(); ++w) p[i++] = static_cast<std::uint8_t>(*w);
    if (i < p.size()) p[i++] = rng.below(12) == 0 ? '\n' : ' ';
  }
}

std::vector<std::uint8_t> portal_payload(std::uint32_t prefix, std::size_t size, bool sound, Rng& rng) {
  std::vector<std::uint8_t> p(size);
  // Chooses the filler by ID prefix, and any unlisted prefix gets floats. The texture choices draw
  // from rng, so an entry's style follows its own stream.
  switch (prefix) {
    case 0x06:
      if (sound)
        fill_audio(p, rng);
      else if (rng.below(2))
        fill_random(p, rng);  // JPEG-compressed textures: incompressible
      else
        fill_pixels(p, rng);
      break;
    case 0x0A: fill_audio(p, rng); break;
    case 0x23: fill_text(p, rng); break;
    case 0x08: fill_random(p, rng); break;
    default: fill_floats(p, rng); break;
  }
  return p;
}

// ---- records ----

const char* const kNouns[] = {"Sword", "Shield", "Lantern", "Goblin", "Salamander", "Scroll", "Amulet", "Banner",
                              "Gauntlets", "Wand", "Wyvern", "Minotaur", "Robe", "Helm", "Bow", "Potion"};
const char* const kAdjectives[] = {"Ancient", "Gilded", "Rusted", "Frozen", "Glowing", "Crude", "Runed", "Sturdy",
                                   "Fine", "Cursed", "Blessed", "Heavy"};

// Every field derives from wcid alone, so a WCID always yields the same weenie. Example wcid 35:
// noun index 3 is Goblin and adjective index 2 is Rusted, giving the name Rusted Goblin.
// weenie_type is 36, and there is no icon because 35 is a multiple of 5.
qm_test::RawWeenie make_weenie(std::uint32_t wcid) {
  qm_test::RawWeenie w;
  w.class_id = wcid;
  w.weenie_type = 1 + wcid % 40;
  w.unused = wcid * 7;
  const std::string noun = kNouns[wcid % 16], adjective = kAdjectives[(wcid / 16) % 12];
  w.name(adjective + " " + noun);
  if (wcid % 5 != 0) w.icon(0x06001000 + wcid % 3000);
  // Ten int properties with keys 1, 4, up to 28, and values below 5000.
  for (std::uint32_t k = 0; k < 10; ++k)
    w.ints.emplace_back(1 + k * 3, static_cast<std::int32_t>((wcid * (k + 7)) % 5000));
  if (wcid % 3 == 0) w.int64s = {{1, 1000000LL * wcid}, {2, 77LL * wcid}};
  w.bools = {{1, static_cast<std::uint8_t>(wcid % 2)}, {11, 1}, {19, static_cast<std::uint8_t>(wcid % 3 == 0)}};
  w.floats = {{5, 1.0 + wcid / 1000.0}, {12, 0.5}, {39, 0.25 * (wcid % 4)}, {76, 2.0 + wcid % 9}};
  // Every weenie gets one description, and even WCIDs add a second string that names another noun.
  w.strings.emplace_back(16, "The " + noun + " is " + adjective + ", number " + std::to_string(wcid) + ".");
  if (wcid % 2 == 0) w.strings.emplace_back(14, "Use it to strike at " + std::string(kNouns[(wcid + 3) % 16]) + "s.");
  w.data_ids = {{1, 0x02000000 + wcid % 500}, {3, 0x20000000 + wcid % 40}, {22, 0x34000000 + wcid % 30}};
  if (wcid % 7 == 0) w.instance_ids = {{2, 0x50000000u + wcid}};
  return w;
}

const char* const kSpellWords[] = {"Flame", "Frost", "Acid", "Lightning", "Blade", "Force", "Heal", "Regenerate",
                                   "Strength", "Endurance", "Perseverance", "Vigor", "Armor", "Invulnerability",
                                   "Beacon", "Return", "Shadow", "Corrosion"};
const char* const kSpellShapes[] = {"Dart", "Stream", "Arc", "Ring", "Wall", "Blast", "Flurry", "Aura", "Touch"};

// Builds kSpellCount spells with IDs 1 to kSpellCount, then 200 sets that refer to them.
std::vector<std::uint8_t> spell_table_bytes() {
  qm_test::SpellTableBuilder t;
  const std::uint32_t metas[] = {1, 1, 1, 12, 7, 0, 1, 12};
  for (std::uint32_t i = 0; i < kSpellCount; ++i) {
    const std::uint32_t id = 1 + i;
    // Words cycle every 18 spells and shapes every 162, so names repeat across levels. Example i =
    // 20: Acid, Stream and level 5 give Acid Stream 5.
    const std::string word = kSpellWords[i % 18], shape = kSpellShapes[(i / 18) % 9];
    const std::uint32_t level = 1 + i % 8;
    std::string name = word + " " + shape + " " + std::to_string(level);
    // Some names and most descriptions carry windows-1252 characters (curly quotes, accents).
    if (i % 10 == 0) name += " (\u00e9lite)";
    // The duration is 30 seconds per level, so level 5 reads 150.
    std::string description = "Level " + std::to_string(level) + " \u201c" + word + " " + shape +
                              "\u201d: affects the target for " + std::to_string(30 * level) +
                              " seconds. The caster\u2019s r\u00e9sum\u00e9 grows.";
    auto spell = qm_test::make_spell(id, name, description, 1 + i % 5, 1 + (i / 5) % 700, metas[i % 8]);
    spell.base_range_constant = 5.0f + static_cast<float>(i % 20);
    spell.base_range_mod = 0.05f * static_cast<float>(i % 10);
    t.add_spell(id, spell);
  }
  // Each of the 200 sets has five tiers of two spell IDs. s * 50 + k * 7 peaks at 9,978, below
  // kSpellCount, so the modulo never wraps and every ID (1 to 9,980) names a spell added above.
  for (std::uint32_t s = 0; s < 200; ++s) {
    std::vector<qm_test::TierSpec> tiers;
    for (std::uint32_t k = 0; k < 5; ++k) tiers.emplace_back(k + 1, std::vector<std::uint32_t>{1 + (s * 50 + k * 7) % kSpellCount, 2 + (s * 50 + k * 7) % kSpellCount});
    t.add_set(s + 1, std::move(tiers));
  }
  return t.build();
}

}  // namespace

fs::path work_dir() {
  // Computed once per process, so later changes to QM_BENCH_WORK are not seen; an empty variable
  // counts as unset.
  static const fs::path dir = [] {
    const char* env = std::getenv("QM_BENCH_WORK");
    fs::path d = env && *env ? fs::path(env) : fs::path("/tmp/qm-bench-work");
    char version[16];
    // The version subfolder means raising kWorkloadVersion starts from an empty folder instead of
    // reusing older files.
    std::snprintf(version, sizeof version, "v%d", kWorkloadVersion);
    d /= version;
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Each landblock yields 50 entries, so 500,000 entries fill exactly 10,000 landblocks. A count
// that ends mid-landblock stops after the last whole entry.
void for_each_cell_entry(std::uint32_t count, const EntryFn& fn) {
  constexpr std::uint32_t kCells = 48;
  std::uint32_t done = 0;
  for (std::uint32_t lb = 0; done < count; ++lb) {
    // x counts up from 1 and y cycles from 1 to 200, so lb = 205 gives x 2, y 6 and base
    // 0x02060000. Bases rise with lb, which keeps IDs ascending across landblocks.
    const std::uint32_t base = ((lb / 200 + 1) << 24) | ((lb % 200 + 1) << 16);  // landblock x, y
    // Each landblock's generator is seeded from its base and drawn in a fixed order, so a
    // landblock's entries don't depend on count. This makes the first half of cell-1m match
    // cell-500k.
    Rng rng(base);
    for (std::uint32_t c = 0; c < kCells && done < count; ++c, ++done)
      fn(base | (0x100 + c), 0xFD, indoor_cell(base | (0x100 + c), rng));
    if (done < count) {
      LandblockInfo info;
      info.id = base | 0xFFFE;
      info.num_cells = kCells;
      for (std::uint32_t k = 0; k < 2 + rng.below(3); ++k) {
        Frame f;
        f.origin = {static_cast<float>(rng.below(192)), static_cast<float>(rng.below(192)), 10.0f};
        info.objects.push_back(Stab{0x01000000u + rng.below(9000), f});
      }
      fn(info.id, 0xFF, qm_test::landblock_info_payload(info));
      ++done;
    }
    if (done < count) {
      CellLandblock land;
      land.id = base | 0xFFFF;
      land.has_objects = 1;
      for (std::size_t k = 0; k < land.height.size(); ++k) {
        // Heights run from 40 to 159 and are shifted by lb, so neighbouring landblocks differ.
        land.height[k] = static_cast<std::uint8_t>(40 + (k * 7 + lb) % 120);
        land.terrain[k] = static_cast<std::uint16_t>(rng.below(0x10000));
      }
      fn(land.id, 0xFE, qm_test::cell_landblock_payload(land));
      ++done;
    }
  }
}

void for_each_portal_entry(std::uint32_t count, const PortalFn& fn, bool independent) {
  // Per-prefix counters for ID numbering. Slot 0xFF is used by no kind, so it counts large entries
  // to make them alternate.
  std::uint32_t next_id[256] = {};
  // Kinds come from one stream seeded with 77, separate from each entry's payload stream. The kind
  // sequence is therefore the same whether or not independent is set.
  Rng pick(77);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t k = pick_kind(pick);
    const Kind& kind = kKinds[k];
    const bool large = k + 1 == std::size(kKinds);
    // The first large entry is a texture, the second a sound, and so on. A large sound takes
    // prefix 0x0A and is numbered among the sounds.
    const bool sound = large && (next_id[0xFF]++ % 2 == 1);
    const std::uint32_t prefix = sound ? 0x0Au : kind.prefix;
    // IDs within a prefix count up from 0x1000, so the first model is 0x01001000 and the second
    // 0x01001001.
    const std::uint32_t id = (prefix << 24) | (0x1000 + next_id[prefix]++);
    // Seeded by entry index, so an entry's size and bytes don't depend on the entries before it.
    Rng rng = independent ? Rng::independent(0x5000000000ull + i) : Rng(0x5000000000ull + i);
    const std::size_t size = rng.log_uniform(kind.lo, kind.hi);
    // Every third entry, starting with the first, is flagged for LRS.
    fn(id, prefix, portal_payload(prefix, size, sound, rng), i % 3 == 0);
  }
}

fs::path ensure_cell_dat() {
  return ensure(work_dir() / "cell-500k.dat", [](const fs::path& tmp) {
    // The type argument goes unused in the DAT builds.
    qm_test::DatBuilder b(256, 2);
    for_each_cell_entry(kCellDatEntries, [&](std::uint32_t id, std::uint32_t, std::vector<std::uint8_t>&& p) {
      b.add(id, std::move(p));
    });
    b.write(tmp);
  });
}

fs::path ensure_cell_spread_dat() {
  return ensure(work_dir() / "cell-500k-spread.dat", [](const fs::path& tmp) {
    qm_test::DatBuilder b(256, 2);
    b.spread_nodes(11);
    for_each_cell_entry(kCellDatEntries, [&](std::uint32_t id, std::uint32_t, std::vector<std::uint8_t>&& p) {
      b.add(id, std::move(p));
    });
    b.write(tmp);
  });
}

fs::path ensure_cell_scattered_dat() {
  return ensure(work_dir() / "cell-500k-scattered.dat", [](const fs::path& tmp) {
    qm_test::DatBuilder b(256, 2);
    b.scatter(5).spread_nodes(13).tree_shape(16, 17);
    for_each_cell_entry(kCellDatEntries, [&](std::uint32_t id, std::uint32_t, std::vector<std::uint8_t>&& p) {
      b.add(id, std::move(p));
    });
    b.write(tmp);
  });
}

fs::path ensure_cell_stream() {
  return ensure(work_dir() / "cell-500k.stream", [](const fs::path& tmp) {
    // The whole stream is built in memory before a single write. Each record is the ID, the length
    // and then the bytes, with both words little-endian.
    std::vector<std::uint8_t> out;
    for_each_cell_entry(kCellDatEntries, [&](std::uint32_t id, std::uint32_t, std::vector<std::uint8_t>&& p) {
      put_le(out, id);
      put_le(out, static_cast<std::uint32_t>(p.size()));
      out.insert(out.end(), p.begin(), p.end());
    });
    write_bytes(tmp, out);
  });
}

fs::path ensure_cell_1m_dat() {
  return ensure(work_dir() / "cell-1m.dat", [](const fs::path& tmp) {
    qm_test::DatBuilder b(256, 2);
    for_each_cell_entry(kArchiveEntries, [&](std::uint32_t id, std::uint32_t, std::vector<std::uint8_t>&& p) {
      b.add(id, std::move(p));
    });
    b.write(tmp);
  });
}

fs::path ensure_cell_1m_qma() {
  return ensure(work_dir() / "cell-1m.qma", [](const fs::path& tmp) {
    // An exception from add or finish leaves only the .partial file, which ensure removes on the
    // next call.
    auto writer = quillmere_dat::archive::QmaStreamWriter::create(create_file(tmp), true);
    if (!writer) throw std::runtime_error("cannot start the archive");
    for_each_cell_entry(kArchiveEntries, [&](std::uint32_t id, std::uint32_t type, std::vector<std::uint8_t>&& p) {
      if (!writer->add(quillmere_dat::archive::kCellNamespace, id, type, p)) throw std::runtime_error("archive add failed");
    });
    if (!writer->finish()) throw std::runtime_error("archive finish failed");
  });
}

namespace {
// The DAT and the folder hold the same payloads; one pass writes whichever is missing.
void make_portal(bool want_dat, bool want_files) {
  // Both outputs are written under .partial names and renamed only at the end, keeping ensure's
  // whole-file behaviour.
  const fs::path dat = work_dir() / "portal-100k.dat", files = work_dir() / "portal-files";
  fs::path dat_tmp = dat, files_tmp = files;
  dat_tmp += ".partial";
  files_tmp += ".partial";
  if (want_files) {
    fs::remove_all(files_tmp);
    fs::create_directories(files_tmp);
    std::fprintf(stderr, "make_workloads: writing %s\n", files.c_str());
  }
  if (want_dat) std::fprintf(stderr, "make_workloads: writing %s\n", dat.c_str());
  qm_test::DatBuilder b(1024, 1);
  char name[32];
  // The file is written before b.add takes p by move. Reversing the two would write a moved-from
  // vector.
  for_each_portal_entry(kPortalEntries, [&](std::uint32_t id, std::uint32_t type, std::vector<std::uint8_t>&& p,
                                            bool lrs) {
    if (want_files) {
      // The name is the ID in eight hex digits, a dot, then the type in hex: 0x01001000 with type
      // 1 gives 01001000.1.
      std::snprintf(name, sizeof name, "%08X.%X", id, type);
      write_bytes(files_tmp / name, p);
    }
    if (want_dat) b.add(id, std::move(p), lrs);
  });
  if (want_dat) {
    b.write(dat_tmp);
    fs::rename(dat_tmp, dat);
  }
  if (want_files) fs::rename(files_tmp, files);
}
}  // namespace

fs::path ensure_portal_dat() {
  const fs::path dat = work_dir() / "portal-100k.dat";
  // A missing DAT also regenerates the folder when that is missing too, so the shared pass runs
  // only once.
  if (!fs::exists(dat)) make_portal(true, !fs::exists(work_dir() / "portal-files"));
  return dat;
}

fs::path ensure_portal_files() {
  const fs::path files = work_dir() / "portal-files";
  // The mirror of ensure_portal_dat: the DAT is rebuilt in the same pass only when it is also
  // absent.
  if (!fs::exists(files)) make_portal(!fs::exists(work_dir() / "portal-100k.dat"), true);
  return files;
}

fs::path ensure_portal_patched_dat() {
  return ensure(work_dir() / "portal-100k-patched.dat", [](const fs::path& tmp) {
    qm_test::DatBuilder b(1024, 1);
    std::uint32_t i = 0;
    for_each_portal_entry(kPortalEntries, [&](std::uint32_t id, std::uint32_t, std::vector<std::uint8_t>&& p, bool lrs) {
      // One entry in 300 is removed, one changed and one paired with an added copy. Over 100,000
      // entries that makes 334, 333 and 333.
      const std::uint32_t k = i++ % 300;
      if (k == 0) return;  // removed
      // XOR with 0x5A flips bits of the middle byte, so the size stays the same and the content
      // does change.
      if (k == 100 && !p.empty()) p[p.size() / 2] ^= 0x5A;  // changed in place
      if (k == 200) {
        // Added: a new ID beside this one (IDs run from 0x1000 up within a kind, far below bit 23).
        auto added = p;
        added.push_back(0x42);
        b.add(id | 0x00800000u, std::move(added), lrs);
      }
      b.add(id, std::move(p), lrs);
    });
    b.write(tmp);
  });
}

// Payloads come from the independent streams, while kinds, IDs and LRS flags follow the same draws
// as the other portal workloads.
void write_portal_series_first(const fs::path& path, std::uint32_t entries) {
  qm_test::DatBuilder b(1024, 1);
  for_each_portal_entry(entries, [&](std::uint32_t id, std::uint32_t, std::vector<std::uint8_t>&& p, bool lrs) {
    b.add(id, std::move(p), lrs);
  }, true);
  b.write(path);
}

qm_test::SeriesPatch patch_portal_series(const fs::path& path, std::uint32_t version, std::uint64_t seed) {
  qm_test::SeriesContent content;
  // Replacement bytes of length n for an entry, keeping the kind given by the ID's top byte.
  content.bytes = [](std::uint32_t id, std::span<const std::uint8_t> current, std::size_t n, Rng& rng) {
    // For a texture under 12 bytes the alpha test can't run, so a coin flip decides between pixels
    // and random bytes.
    const std::uint32_t prefix = id >> 24;
    // A texture keeps its kind: raw pixels carry an opaque alpha byte in every fourth place.
    const bool pixels = current.size() >= 12 ? current[3] == 0xFF && current[7] == 0xFF && current[11] == 0xFF
                                             : rng.below(2) == 0;
    // Other prefixes reuse portal_payload with sound set to false; a sound still gets audio
    // through its 0x0A prefix.
    if (prefix != 0x06) return portal_payload(prefix, n, false, rng);
    std::vector<std::uint8_t> p(n);
    if (pixels)
      fill_pixels(p, rng);
    else
      fill_random(p, rng);
    return p;
  };
  // Shape of a new entry: a prefix, a size between the kind's bounds, and an LRS flag one time in
  // three. The large kind becomes a sound half the time.
  content.new_entry = [](Rng& rng) {
    const std::size_t k = pick_kind(rng);
    const Kind& kind = kKinds[k];
    const bool sound = k + 1 == std::size(kKinds) && rng.below(2) == 1;
    const auto prefix = static_cast<std::uint8_t>(sound ? 0x0A : kind.prefix);
    return qm_test::SeriesContent::Shape{prefix, rng.log_uniform(kind.lo, kind.hi), rng.below(3) == 0};
  };
  return qm_test::patch_series_version(path, version, seed, content, kSeriesTrackedId);
}

fs::path ensure_big_qma() {
  return ensure(work_dir() / "big-64m.qma", [](const fs::path& tmp) {
    // A raw texture: compresses, but not to nothing, so decompression is real work.
    Rng rng(64);
    // The 64 MiB payload is held in memory whole, and seed 64 fixes its content.
    std::vector<std::uint8_t> payload(kBigEntrySize);
    fill_pixels(payload, rng);
    auto writer = quillmere_dat::archive::QmaStreamWriter::create(create_file(tmp), true);
    if (!writer || !writer->add(quillmere_dat::archive::kPortalNamespace, 0x06000001, 0x06, payload) ||
        !writer->finish())
      throw std::runtime_error("cannot write the large archive");
  });
}

fs::path ensure_big_frame() {
  // Called outside the lambda, so the archive is ensured even when the frame already exists.
  const fs::path qma = ensure_big_qma();
  return ensure(work_dir() / "big-64m.zst", [&](const fs::path& tmp) {
    auto reader = quillmere_dat::archive::QmaReader::open(qma);
    if (!reader) throw std::runtime_error("cannot open the large archive");
    // The frame is the stored bytes of the first entry, read raw at its offset without
    // decompression.
    auto entry = reader->read_entry_at(0);
    // An uncompressed entry would give the payload itself rather than a frame, so it is refused.
    if (!entry || !(entry->flags & quillmere_dat::archive::kFlagCompressed))
      throw std::runtime_error("the large entry is not compressed");
    std::vector<std::uint8_t> frame(entry->comp_size);
    if (!quillmere_dat::utils::read_exact_at_compat(reader->file(), frame, entry->offset))
      throw std::runtime_error("cannot read the large entry");
    write_bytes(tmp, frame);
  });
}

fs::path ensure_spell_dat() {
  return ensure(work_dir() / "spells-10k.dat", [](const fs::path& tmp) {
    qm_test::DatBuilder b(1024, 1);
    // A single entry, flagged for LRS.
    b.add(0x0E00000E, spell_table_bytes(), true);
    b.write(tmp);
  });
}

// Example t = 3: table ID kFirstWeenieTable + 3, holding WCIDs 3001 to 4000.
std::vector<std::uint8_t> weenie_table_bytes(std::uint32_t t) {
  qm_test::RawWeenieTable table;
  table.id = kFirstWeenieTable + t;
  for (std::uint32_t k = 1; k <= kWeeniesPerTable; ++k) {
    const std::uint32_t wcid = t * kWeeniesPerTable + k;
    table.entries.emplace_back(wcid, make_weenie(wcid));
  }
  return qm_test::weenie_table_payload(table);
}

fs::path ensure_weenie_dat() {
  return ensure(work_dir() / "weenies-200x1000.dat", [](const fs::path& tmp) {
    qm_test::DatBuilder b(1024, 1);
    for (std::uint32_t t = 0; t < kWeenieTables; ++t) b.add(kFirstWeenieTable + t, weenie_table_bytes(t));
    b.write(tmp);
  });
}

fs::path ensure_world_dat() {
  return ensure(work_dir() / "world-255.dat", [](const fs::path& tmp) {
    const qm_test::Landscape land;
    qm_test::DatBuilder b(256, 2);
    for (std::uint32_t x = 0; x < kWorldSide; ++x)
      for (std::uint32_t y = 0; y < kWorldSide; ++y) {
        // x goes in the high byte and y in the low one: x 0x12 and y 0x34 give 0x1234, whose
        // terrain record is 0x1234FFFF.
        const auto xxyy = static_cast<std::uint16_t>(x << 8 | y);
        const auto info = land.static_objects(xxyy);
        // The static-object record takes its ID from what Landscape returns. Two records per
        // landblock make 255 × 255 × 2 = 130,050.
        b.add(info.id, qm_test::landblock_info_payload(info));
        b.add(std::uint32_t{xxyy} << 16 | 0xFFFF, qm_test::cell_landblock_payload(land.terrain(xxyy, true)));
      }
    b.write(tmp);
  });
}

}  // namespace qm_bench
