// Builds a valid DAT database or archive from the input (records by the fixture builders, maybe
// a few bytes damaged afterwards) and a patched copy of it, then runs every command on them:
// the record decoders, renderers and writers are reached, not only the containers' checks.
#include <cstdio>

#include "built_container.hpp"
#include "commands.hpp"

namespace {

std::string hex_id(std::uint32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", id);
  return buf;
}

// The arguments of a command over a whole container.
template <class Args>
Args whole(const std::filesystem::path& path, bool json, unsigned jobs) {
  Args args;
  args.path = path;
  args.json = json;
  args.jobs = jobs;
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dat_tool;
  static const qm_fuzz::WorkDir work;
  static std::FILE* sink = std::fopen("/dev/null", "w");
  FuzzedDataProvider in(data, size);
  const fs::path dir = work.clear();

  auto before = qm_fuzz::some_container(in);
  auto after = qm_fuzz::revised(in, before);
  const fs::path path = dir / (std::string("old") + before.extension());
  const fs::path patched = dir / (std::string("new") + after.extension());
  qm_fuzz::write_container(before, path);
  qm_fuzz::write_container(after, patched);
  (void)qm_fuzz::damage(in, path);
  const bool json = in.ConsumeBool();
  const unsigned jobs = in.ConsumeBool() ? 2 : 1;

  (void)run_meta({path, json}, sink);
  ListArgs list;
  list.path = path;
  list.json = json;
  (void)run_list(list, sink);

  std::optional<std::uint32_t> wcid;
  for (std::size_t i = 0; i < before.entries.size() && i < 8; ++i) {
    const auto& e = before.entries[i];
    const auto id = hex_id(e.id);
    const std::optional<std::string> ns = before.archive ? std::optional(e.ns) : std::nullopt;
    (void)run_info({path, id, ns, json}, sink);
    (void)run_weenie({path, id, ns, json}, sink);
    LandblockArgs landblock{path, id, ns, json, std::nullopt, 1};
    if (in.ConsumeBool()) landblock.png = dir / ("lb-" + id + ".png");
    (void)run_landblock(landblock, sink);
    (void)run_export({path, id, ns, dir / ("export-" + id)}, sink);
    (void)run_extract({path, id, ns, dir / ("extract-" + id)}, sink);
    if (!wcid && e.id >> 24 == 0x0E && e.payload.size() >= 12)
      wcid = std::uint32_t{e.payload[8]} | std::uint32_t{e.payload[9]} << 8;  // a table's first key, or a near miss
  }
  (void)run_weenie_find({path, std::to_string(wcid.value_or(7)), json}, sink);

  SpellExportArgs spells;
  spells.path = path;
  spells.preset = in.ConsumeBool() ? "base" : "minimal";
  if (in.ConsumeBool()) spells.output = dir / "spells.json";
  (void)run_spell_export(spells, sink);

  (void)run_verify(whole<VerifyArgs>(path, json, jobs), sink);
  (void)run_hash(whole<HashArgs>(path, json, jobs), sink);

  (void)run_diff({.old_path = path, .new_path = patched, .ns = {}, .records = true, .json = json, .select = {}, .jobs = jobs}, sink);
  auto unpack = whole<UnpackArgs>(path, json, jobs);
  unpack.outdir = dir / "unpacked";
  (void)run_unpack(unpack, sink);
  const bool compress = in.ConsumeBool();
  (void)run_qma_pack({.input = path, .output = dir / "packed.qma", .compress = compress, .select = {}, .jobs = jobs}, sink);
  const bool gray = in.ConsumeBool();
  (void)run_map({.path = path, .output = dir / "map.png", .scale = 1, .gray = gray, .ns = {}, .jobs = jobs}, sink);
  // Every record through its family's table rows, then the text index searched.
  (void)run_sql({.path = path, .output = dir / "records.sqlite", .ns = {}, .select = {}, .jobs = jobs}, sink);
  (void)run_search({.path = dir / "records.sqlite", .query = "lantern OR level*", .kind = {}, .limit = 20, .json = json,
                    .ns = {}, .jobs = jobs},
                   sink);
  std::fflush(sink);
  return 0;
}
