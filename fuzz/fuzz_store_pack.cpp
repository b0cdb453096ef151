// A small store whose packs hold the fuzzer's bytes: a whole pack replaced, a stretch of one
// overwritten (an object's zstd frame, its neighbours'), or one object replaced by the fuzzer's
// bytes under their true digest, raw (so a version's skeleton or an entry's bytes are what the
// fuzzer makes them and the rebuild goes past the digest checks) or as a zstd frame of a size
// the fuzzer names. Then every store command: crashes and sanitizer reports only.
#include "built_store.hpp"
#include "quillmere_dat/sha256.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm_fuzz;
  FuzzedDataProvider in(data, size);
  const StoreRun run = start_store_run(in);
  const fs::path& s = run.store;
  const fs::path pack = s / "packs" / (in.ConsumeBool() ? "0000000000000001.pack" : "0000000000000002.pack");

  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      write_bytes(pack, in.ConsumeRemainingBytes<std::uint8_t>());
      break;
    case 1: {
      auto bytes = read_bytes(pack);
      const auto at = in.ConsumeIntegralInRange<std::size_t>(0, bytes.size());
      const auto over = some_bytes(in, 64);
      if (at + over.size() > bytes.size()) bytes.resize(at + over.size());
      std::copy(over.begin(), over.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
      write_bytes(pack, bytes);
      break;
    }
    default: {
      // Object N (of the roughly 20) becomes the fuzzer's bytes, in a pack of their own.
      const auto object = in.ConsumeIntegralInRange<std::int64_t>(1, 24);
      const bool zstd = in.ConsumeBool();
      const auto raw_size = in.ConsumeIntegralInRange<std::uint32_t>(0, 1u << 21);
      const bool resize_version = in.ConsumeBool();
      const auto bytes = some_bytes(in, 4096);
      write_bytes(s / "packs" / "0000000000000009.pack", bytes);
      const auto digest = quillmere_dat::sha256(bytes).value();
      edit_index(s, "INSERT INTO packs VALUES(9, ?1)", [&](sqlite3_stmt* st) { sqlite3_bind_int64(st, 1, std::int64_t(bytes.size())); });
      edit_index(s,
                 "UPDATE objects SET pack = 9, offset = 0, length = ?1, raw_size = ?2, encoding = ?3, "
                 "sha256 = coalesce(?4, sha256) WHERE id = ?5",
                 [&](sqlite3_stmt* st) {
                   sqlite3_bind_int64(st, 1, std::int64_t(bytes.size()));
                   sqlite3_bind_int64(st, 2, zstd ? std::int64_t{raw_size} : std::int64_t(bytes.size()));
                   sqlite3_bind_text(st, 3, zstd ? "zstd" : "raw", -1, SQLITE_STATIC);
                   if (!zstd) sqlite3_bind_blob(st, 4, digest.data(), int(digest.size()), SQLITE_STATIC);
                   sqlite3_bind_int64(st, 5, object);
                 });
      // A version whose one chunk this is takes its length, so its skeleton is these bytes.
      if (resize_version && !zstd)
        edit_index(s, "UPDATE versions SET file_size = ?1 WHERE id IN (SELECT version FROM chunks WHERE object = ?2)",
                   [&](sqlite3_stmt* st) {
                     sqlite3_bind_int64(st, 1, std::int64_t(bytes.size()));
                     sqlite3_bind_int64(st, 2, object);
                   });
      break;
    }
  }
  read_store(run);
  return 0;
}
