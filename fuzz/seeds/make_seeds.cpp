// Writes the seed corpus of every fuzz target from the fixture builders and the sample data.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "container_fixtures.hpp"
#include "dat_builder.hpp"
#include "landscape.hpp"
#include "lrs_encoder.hpp"
#include "quillmere_dat/archive/writer.hpp"
#include "quillmere_dat/database.hpp"
#include "qma_builder.hpp"
#include "quillmere_store/store.hpp"
#include "records_builder.hpp"
#include "run_tool.hpp"
#include "sample_parts.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Declared before the anonymous namespace so that seed_from can use it; the definition below gives
// eight uppercase hex digits with no prefix, so 0x0E00000E becomes the file name "0E00000E".
std::string fmt_id(std::uint32_t id);

namespace {

// Creates the target's directory on every call, so callers never prepare it. The file is rewritten
// whole, replacing any earlier seed of the same name, and a failed write goes unreported.
void put(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Takes exactly the view's length, so embedded NULs survive only when the view is built with an
// explicit length, as the utf16 seed below does with its 8.
Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// Every payload of a sample database goes to the target that decodes its kind.
void seed_from(const fs::path& dat, const fs::path& root) {
  auto db = quillmere_dat::DatDatabase::open(dat);
  // A database that fails to open adds no seeds, and the tool still goes on.
  if (!db) return;
  for (std::uint32_t id : db->sorted_ids()) {
    auto payload = db->get_file(id);
    if (!payload) continue;
    const auto name = fmt_id(id);
    // The order of the tests matters. 0x0E00000E goes to the spell table before the broader 0x0E
    // rules. IDs under 0x0E00xxxx are weenie tables and other 0x0E IDs, such as 0x0E100001, are
    // single weenies. Only in dataset 2 does a low half of 0xFFFF mean terrain and 0xFFFE mean
    // static objects. Every other ID gets no seed.
    const std::uint32_t low = id & 0xFFFF;
    if (id == 0x0E00000E) put(root / "fuzz_spell_table", name, *payload);
    else if (id >> 24 == 0x0E && id >> 16 == 0x0E00) put(root / "fuzz_weenie_table", name, *payload);
    else if (id >> 24 == 0x0E) put(root / "fuzz_weenie", name, *payload);
    else if (db->header().dataset == 2 && low == 0xFFFF) put(root / "fuzz_cell_landblock", name, *payload);
    else if (db->header().dataset == 2 && low == 0xFFFE) put(root / "fuzz_landblock_info", name, *payload);
  }
}

}  // namespace

std::string fmt_id(std::uint32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", id);
  return buf;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path root = argv[1];
  const fs::path sample = root / "sample";
  fs::create_directories(sample);
  qm_sample::write_portal(sample / "portal.dat");
  qm_sample::write_extras(sample);
  seed_from(sample / "portal.dat", root);
  seed_from(sample / "cell.dat", root);

  // Twelve entries: IDs run from 0x0001FFFE (i = 0) to 0x000CFFFE (i = 11), payloads grow from 20
  // to 119 bytes, each filled with its i, and the last argument alternates with i.
  qm_test::DatBuilder small(256, 2);
  small.tree_shape(2, 3);
  for (std::uint32_t i = 0; i < 12; ++i)
    small.add(0x0001FFFE + (i << 16), Bytes(20 + i * 9, static_cast<std::uint8_t>(i)), i % 2);
  put(root / "fuzz_dat_open", "cell.dat", small.build());
  qm_test::DatBuilder tiny(64, 1);
  tiny.add(0x06000001, {1, 2, 3, 4, 5}, true);
  put(root / "fuzz_dat_open", "tiny.dat", tiny.build());

  put(root / "fuzz_lrs", "tone", qm_test::lrs_compress(qm_sample::tone_sound()));
  put(root / "fuzz_lrs", "text", qm_test::lrs_compress(Bytes(300, 'a')));

  put(root / "fuzz_text", "plain", text("\x05\x00Hello\x03\x00\xEF\xBB\xBF"));
  put(root / "fuzz_text", "utf16", text(std::string("\x06\x00\xFF\xFE\x41\x00\xD8\x00", 8)));
  // Edge cases for the ID parser: an empty hex prefix, the largest 32-bit value, one past it, a
  // sign and surrounding spaces. The spaced one is stored as "space" rather than under its own
  // text.
  for (const char* id : {"0x0E00000E", "10", " 1a ", "+7", "FFFFFFFF", "4294967296", "0x"})
    put(root / "fuzz_parse_id", id[0] == ' ' ? "space" : id, text(id));
  // The router: a method-and-host byte, then a target of each route (containers 0 to 2).
  int route = 0;
  // The leading byte 0 picks GET in fuzz_serve_router (0 % 4) and leaves bit 4 clear, so each
  // route is asked with the served Host and gets past the 403 check.
  for (const char* target :
       {"/", "/entries?c=0", "/assets/app.js", "/api/containers", "/api/containers/0/meta",
        "/api/containers/0/entries?offset=3&limit=5&ids=0x01000000-0x06FFFFFF&type=01,06",
        "/api/containers/0/entries/0x06000001", "/api/containers/0/entries/0x0A000001/native?download=1",
        "/api/containers/0/entries/0x0E00000E/record", "/api/containers/0/entries/0x06000001/head",
        "/api/containers/0/weenie/0x0E100001", "/api/containers/2/landblock/0x3A5F0000",
        "/api/containers/2/landblock/0x3A5F0000/picture?scale=2", "/api/containers/0/spells?preset=minimal",
        "/api/containers/0/search?q=frost+OR+%22heal%20self%22&kind=spell&limit=3", "/api/containers/2/map",
        "/api/containers/2/map/0/0/0", "/api/diff?old=0&new=1&records=1", "/assets/%2e%2e/x"})
    put(root / "fuzz_serve_router", "route" + std::to_string(route++), text(std::string(1, '\0') + target));
  // Archives: the sample packed (compressed), and a small one with two namespaces.
  for (const char* name : {"portal.dat", "cell.dat"}) {
    // Both sample databases were written above. The namespace is chosen by the first letter of the
    // name, and each entry's type is its ID's top byte, so 0x06000001 has type 6.
    auto db = quillmere_dat::DatDatabase::open(sample / name);
    auto writer = quillmere_dat::archive::QmaWriter::create();
    for (std::uint32_t id : db->sorted_ids())
      (void)writer.add(name[0] == 'c' ? "eor/cell" : "eor/portal", id, id >> 24, *db->get_file(id));
    const auto out = sample / (std::string(name) + ".qma");
    (void)writer.write(out);
    // The same archive bytes seed both the archive decoder and the command runner, and the command
    // runner also gets the plain database.
    auto bytes = qm_test::read_file(out);
    put(root / "fuzz_qma", name, bytes);
    put(root / "fuzz_commands", std::string(name) + ".qma", bytes);
    put(root / "fuzz_commands", name, qm_test::read_file(sample / name));
  }
  // Record pairs for diff --records: each decoded payload of the sample's portal database beside
  // the same entry of its patched copy, or beside itself.
  {
    auto before = quillmere_dat::DatDatabase::open(sample / "portal.dat");
    auto after = quillmere_dat::DatDatabase::open(sample / "portal-patch.dat");
    auto cells = quillmere_dat::DatDatabase::open(sample / "cell.dat");
    auto pair = [&](const std::string& name, const Bytes& a, const Bytes& b) {
      Bytes seed;
      // Matches fuzz_record_diff's input: the old payload's length in four bytes, then the old
      // payload, then the new one.
      qm_test::append_u32(seed, static_cast<std::uint32_t>(a.size()));
      seed.insert(seed.end(), a.begin(), a.end());
      seed.insert(seed.end(), b.begin(), b.end());
      put(root / "fuzz_record_diff", name, seed);
    };
    for (std::uint32_t id : {0x0E00000Eu, 0x0E000003u, 0x0E100001u})
      pair(fmt_id(id), *before->get_file(id), *after->get_file(id));
    // There is only one cell database, so its landblock records are compared with themselves.
    for (std::uint32_t id : {0x3A5FFFFFu, 0x3A5FFFFEu}) pair(fmt_id(id), *cells->get_file(id), *cells->get_file(id));
  }
  // Map records: 3 by 3 landblocks of a landscape, static objects before terrain, at scale 2.
  const qm_test::Landscape land;
  // A first byte of 1 gives fuzz_map a scale of 1 + 1 % 4 = 2 and, with the top bit clear, colour.
  Bytes records = {1};
  auto record = [&](std::uint32_t id, std::uint8_t kind, const Bytes& payload) {
    for (int i = 0; i < 4; ++i) records.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
    records.push_back(kind);
    // The size is written low byte first in two bytes, the u16 that fuzz_map reads.
    records.push_back(static_cast<std::uint8_t>(payload.size()));
    records.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    records.insert(records.end(), payload.begin(), payload.end());
  };
  // x from 0x20 to 0x22 and y from 0x30 to 0x32 give nine landblocks. For xxyy 0x2030, the terrain
  // record's ID is 0x2030FFFF and its kind 1 sets the terrain bit.
  for (std::uint16_t x = 0x20; x < 0x23; ++x)
    for (std::uint16_t y = 0x30; y < 0x33; ++y) {
      const auto xxyy = static_cast<std::uint16_t>(x << 8 | y);
      auto info = land.static_objects(xxyy);
      // One building per block, at a fixed origin, so each block's static-object record has a
      // position for the map to place.
      info.buildings.resize(1);
      info.buildings[0].frame.origin = {96.0f, 48.0f, 0.0f};
      record(info.id, 0, qm_test::landblock_info_payload(info));
      record(std::uint32_t{xxyy} << 16 | 0xFFFF, 1, qm_test::cell_landblock_payload(land.terrain(xxyy, true)));
    }
  put(root / "fuzz_map", "landscape", records);

  qm_test::QmaArchiveBuilder two;
  two.add("eor/cell", 1, 0xFE, {1, 2, 3}).add("eor/cell", 9, 0xFF, {4}).add("eor/portal", 1, 6, {5, 6});
  put(root / "fuzz_qma", "two-namespaces", two.build());

  // The targets that build containers read their input as a stream of choices: any bytes make
  // a valid container, longer ones larger containers.
  for (const char* target : {"fuzz_built_commands", "fuzz_built_agreement", "fuzz_archive_roundtrip"})
    for (std::uint32_t seed = 1; seed <= 6; ++seed)
      put(root / target, "noise-" + std::to_string(seed), qm_test::noise(std::size_t{40} << seed, seed));

  // The store's targets: choices alone, and a real store's files whole, with the choices that
  // take them so (read from the end: a JSON report, one job, pack 1 or the index replaced whole).
  for (const char* target : {"fuzz_store_pack", "fuzz_store_index"})
    for (std::uint32_t seed = 1; seed <= 4; ++seed)
      put(root / target, "noise-" + std::to_string(seed), qm_test::noise(std::size_t{8} << seed, seed));
  {
    const fs::path dir = root / "store-work";
    fs::create_directories(dir);
    qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
    // If the store cannot be created, opened or given the database, no pack or index seeds are
    // written and the program still succeeds.
    if (quillmere_store::Store::init(dir / "s")) {
      auto store = quillmere_store::Store::open(dir / "s");
      if (store && store->add(dir / "portal.dat", {.label = "p"})) {
        auto pack = qm_test::read_file(dir / "s" / "packs" / "0000000000000001.pack");
        pack.insert(pack.end(), {0, 1, 0, 1});
        put(root / "fuzz_store_pack", "pack", pack);
        auto index = qm_test::read_file(dir / "s" / "store.sqlite");
        index.insert(index.end(), {0, 0, 1});
        put(root / "fuzz_store_index", "store.sqlite", index);
      }
    }
    // The working store is removed so that only seed files remain under the root.
    fs::remove_all(dir);
  }

  std::printf("seeds written to %s\n", root.c_str());
  return 0;
}
