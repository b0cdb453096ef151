// A small store whose index rows hold the fuzzer's values: written into any column of the meta,
// packs, versions, objects, chunks and entries rows (integers small, near powers of two or any;
// text, blobs, digests of any length, NULL, reals), rows deleted, rows of a version's chunks and
// entries repeated at other places; or the whole store.sqlite replaced by the fuzzer's bytes.
// Then every store command: crashes and sanitizer reports only.
#include "built_store.hpp"

namespace {

struct Table {
  const char* name;
  const char* key;  // its primary key's columns
  std::vector<const char*> columns;
};

const Table kTables[] = {
    {"meta", "key", {"key", "value"}},
    {"packs", "id", {"id", "size"}},
    {"versions", "id", {"id", "label", "source_name", "kind", "dataset", "namespaces", "entries", "file_size", "sha256",
                        "added", "removed", "changed", "new_entries", "new_bytes", "added_at", "walk"}},
    {"objects", "id", {"id", "sha256", "raw_size", "pack", "offset", "length", "encoding"}},
    {"chunks", "version, seq", {"version", "seq", "object"}},
    {"entries", "version, seq", {"version", "seq", "namespace", "id", "type", "size", "stored_size", "flags", "object",
                                 "payload_sha256", "payload_size"}},
};

const char* const kWalkLabels[] = {"eor/portal", "eor/cell", "", "x"};

void bind_value(FuzzedDataProvider& in, sqlite3_stmt* st, int at) {
  switch (in.ConsumeIntegralInRange<int>(0, 8)) {
    case 0: sqlite3_bind_int64(st, at, in.ConsumeIntegralInRange<std::int64_t>(-3, 40)); break;
    case 1: sqlite3_bind_int64(st, at, in.ConsumeIntegralInRange<std::int64_t>(-1, std::int64_t{1} << 21)); break;
    case 2: sqlite3_bind_int64(st, at, in.ConsumeIntegral<std::int64_t>()); break;
    case 8: {
      // Near a power of two: the sizes and offsets at the edges of what a reader may hold.
      const auto bit = in.ConsumeIntegralInRange<int>(0, 63);
      const auto off = static_cast<std::uint64_t>(in.ConsumeIntegralInRange<std::int64_t>(-2, 2));
      const auto near = static_cast<std::int64_t>((std::uint64_t{1} << bit) + off);  // wraps at 2^63
      sqlite3_bind_int64(st, at, near);
      break;
    }
    case 3: {
      const auto text = in.ConsumeRandomLengthString(40);
      sqlite3_bind_text(st, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      break;
    }
    case 4: {
      const auto bytes = qm_fuzz::some_bytes(in, 40);
      sqlite3_bind_blob(st, at, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
      break;
    }
    case 5: {
      const auto bytes = in.ConsumeBytes<std::uint8_t>(32);
      sqlite3_bind_blob(st, at, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
      break;
    }
    case 6: sqlite3_bind_double(st, at, qm_fuzz::some_double(in)); break;
    default: sqlite3_bind_null(st, at); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm_fuzz;
  FuzzedDataProvider in(data, size);
  const StoreRun run = start_store_run(in);
  const fs::path& s = run.store;

  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    write_bytes(s / "store.sqlite", in.ConsumeRemainingBytes<std::uint8_t>());
  } else {
    for (int edits = in.ConsumeIntegralInRange<int>(1, 8); edits > 0 && in.remaining_bytes() > 0; --edits) {
      const Table& t = pick(in, kTables);
      const auto row = in.ConsumeIntegralInRange<std::int64_t>(0, 40);
      const std::string which =
          fmt::format("({}) IN (SELECT {} FROM {} ORDER BY {} LIMIT 1 OFFSET ?2)", t.key, t.key, t.name, t.key);
      switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: {
          const char* column = t.columns[in.ConsumeIntegralInRange<std::size_t>(0, t.columns.size() - 1)];
          // A version's walk is JSON the reader trusts only as far as the rows agree: often a
          // well-formed one with the fuzzer's counts and labels.
          const bool walk = std::string_view(column) == "walk" && in.ConsumeBool();
          const std::string json =
              walk ? fmt::format(R"({{"entry_count":{},"namespaced":{},"groups":[["{}",{}],[null,{}]]}})",
                                 in.ConsumeIntegralInRange<std::int64_t>(-1, 40), in.ConsumeBool(),
                                 pick(in, kWalkLabels),
                                 in.ConsumeIntegralInRange<std::int64_t>(-1, 40), in.ConsumeIntegralInRange<std::int64_t>(-1, 4))
                   : std::string();
          edit_index(s, fmt::format("UPDATE {} SET {} = ?1 WHERE {}", t.name, column, which).c_str(), [&](sqlite3_stmt* st) {
            if (walk) sqlite3_bind_text(st, 1, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
            else bind_value(in, st, 1);
            sqlite3_bind_int64(st, 2, row);
          });
          break;
        }
        case 1:
          edit_index(s, fmt::format("DELETE FROM {} WHERE {}", t.name, which).c_str(),
                     [&](sqlite3_stmt* st) { sqlite3_bind_int64(st, 2, row); });
          break;
        default: {
          // A chunk or entry row repeated at another place of its version, or of another version.
          const bool entries = in.ConsumeBool();
          const auto shift = in.ConsumeIntegralInRange<std::int64_t>(-2, 40);
          const char* rest = entries ? "namespace, id, type, size, stored_size, flags, object, payload_sha256, payload_size" : "object";
          const char* table = entries ? "entries" : "chunks";
          const bool other_version = in.ConsumeBool();
          edit_index(s,
                     fmt::format("INSERT OR IGNORE INTO {0} SELECT version + ?3, seq + ?1, {1} FROM {0} "
                                 "ORDER BY version, seq LIMIT 1 OFFSET ?2",
                                 table, rest)
                         .c_str(),
                     [&](sqlite3_stmt* st) {
                       sqlite3_bind_int64(st, 1, other_version ? 0 : shift);
                       sqlite3_bind_int64(st, 2, row);
                       sqlite3_bind_int64(st, 3, other_version ? shift : 0);
                     });
          break;
        }
      }
    }
  }
  read_store(run);
  return 0;
}
