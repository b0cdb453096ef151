// Runs every reading command on arbitrary bytes, once as a DAT database and once as an archive.
#include <cstdio>

#include "commands.hpp"
#include "memfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dat_tool;
  static std::FILE* sink = std::fopen("/dev/null", "w");
  for (const char* ext : {".dat", ".qma"}) {
    MemFile file(data, size, ext);
    const fs::path path = file.path();
    (void)run_meta({path}, sink);
    (void)run_list({path}, sink);
    for (const char* id : {"0x0E00000E", "0x0E100001", "0x3A5F0000", "0x06000001"}) {
      (void)run_info({path, id, std::nullopt}, sink);
      (void)run_info({path, id, std::string("eor/portal")}, sink);
      (void)run_weenie({path, id, std::nullopt}, sink);
      (void)run_landblock({path, id, std::nullopt}, sink);
    }
    (void)run_weenie_find({path, "4242"}, sink);
    VerifyArgs verify;
    verify.path = path;
    (void)run_verify(verify, sink);
    HashArgs hash;
    hash.path = path;
    (void)run_hash(hash, sink);
    // Against itself: every entry is read on both sides, and damage is reported, never fatal.
    DiffArgs diff;
    diff.old_path = diff.new_path = path;
    diff.records = true;
    (void)run_diff(diff, sink);
    SpellExportArgs spells;
    spells.path = path;
    (void)run_spell_export(spells, sink);
    SqlArgs sql;
    sql.path = path;
    sql.output = path.string() + ".sqlite";
    (void)run_sql(sql, sink);
    std::error_code ec;
    fs::remove(sql.output, ec);
  }
  std::fflush(sink);
  return 0;
}
