// Properties of the whole-container commands on a built DAT database or archive (maybe damaged
// in a few bytes afterwards):
// - one thread and two give the same outcome: unpack the same files, hash the same lines, the
//   direct pack the same archive bytes; a failure leaves the same files, and no archive;
// - unpack and hash succeed or fail together, and the direct pack succeeds when they do;
// - when all three succeed they agree entry for entry: every unpacked file's SHA-256 is hash's
//   line for it, and the packed archive holds each unpacked file under the same path;
// - on an undamaged container that is exactly what was built, and verify accepts it with the
//   manifest hash printed.
#include <cstdio>
#include <cstdlib>
#include <map>

#include "archive_entries.hpp"
#include "built_container.hpp"
#include "commands.hpp"
#include "quillmere_dat/archive/namespace.hpp"
#include "quillmere_dat/archive/reader.hpp"
#include "quillmere_dat/entry_walk.hpp"
#include "quillmere_dat/manifest.hpp"
#include "quillmere_dat/sha256.hpp"

namespace {

using namespace dat_tool;
using qm_fuzz::require;
using Files = std::map<std::string, std::vector<std::uint8_t>>;

struct Outcome {
  bool ok = false;
  std::vector<std::string> error;
  std::string text;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

template <class Run>
Outcome capture(Run&& run) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  const auto result = run(out);
  std::fclose(out);
  Outcome o{result.has_value(), result ? std::vector<std::string>{} : result.error().chain,
            buf ? std::string(buf, len) : std::string()};
  std::free(buf);
  return o;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qm_fuzz::WorkDir work;
  FuzzedDataProvider in(data, size);
  const fs::path dir = work.clear();

  auto built = qm_fuzz::some_container(in);
  const fs::path input = dir / (std::string("in") + built.extension());
  qm_fuzz::write_container(built, input);
  const bool damaged = qm_fuzz::damage(in, input);
  const bool compress = in.ConsumeBool();

  const fs::path outdir = dir / "unpacked", packdir = dir / "packed", packed = packdir / "out.qma";
  fs::create_directories(packdir);
  Outcome unpacked[2], hashed[2], packs[2];
  Files files[2];
  std::vector<std::uint8_t> archive_bytes[2];
  for (unsigned j = 0; j < 2; ++j) {
    fs::remove_all(outdir);
    UnpackArgs unpack;
    unpack.path = input;
    unpack.outdir = outdir;
    unpack.jobs = j + 1;
    unpacked[j] = capture([&](std::FILE* out) { return run_unpack(unpack, out); });
    if (fs::exists(outdir)) files[j] = qm_test::files_under(outdir);

    HashArgs hash;
    hash.path = input;
    hash.jobs = j + 1;
    hashed[j] = capture([&](std::FILE* out) { return run_hash(hash, out); });

    fs::remove(packed);
    QmaPackArgs pack;
    pack.input = input;
    pack.output = packed;
    pack.compress = compress;
    pack.jobs = j + 1;
    packs[j] = capture([&](std::FILE* out) { return run_qma_pack(pack, out); });
    const auto left = qm_test::names_in(packdir);
    require(left == (packs[j].ok ? std::set<std::string>{"out.qma"} : std::set<std::string>{}),
            "qma-pack leaves its whole archive, or no file at all");
    if (packs[j].ok) archive_bytes[j] = qm_fuzz::read_bytes(packed);
  }
  require(unpacked[0] == unpacked[1] && files[0] == files[1], "unpack -j 1 and -j 2 leave the same files");
  require(hashed[0] == hashed[1], "hash -j 1 and -j 2 print the same");
  require(packs[0] == packs[1] && archive_bytes[0] == archive_bytes[1], "qma-pack -j 1 and -j 2 write the same archive");

  if (unpacked[0].ok != hashed[0].ok) {
    for (const auto* o : {&unpacked[0], &hashed[0]})
      for (const auto& line : o->error) std::fprintf(stderr, "  %s: %s\n", o == &hashed[0] ? "hash" : "unpack", line.c_str());
    qm_fuzz::violated("unpack and hash succeed or fail together");
  }
  if (!unpacked[0].ok) return 0;
  require(packs[0].ok, "qma-pack packs what unpack unpacks");

  // hash: one line per unpacked file, its SHA-256 under its path.
  std::string expected;
  for (const auto& [path, bytes] : files[0])
    expected += quillmere_dat::manifest_line(*quillmere_dat::sha256(bytes), path) + "\n";
  require(sorted_lines(hashed[0].text) == sorted_lines(expected), "hash gives each unpacked file's SHA-256");

  // The packed archive: each entry under the path unpack gave it, with the same bytes.
  std::size_t spans = 1;
  if (built.archive) {
    auto reader = quillmere_dat::archive::QmaReader::open(input);
    require(reader.has_value(), "the input that unpacked opens");
    spans = reader->spans().size();
  }
  Files repacked;
  for (const auto& e : qm_test::read_archive_entries(packed)) {
    auto ns = quillmere_dat::archive::ResourceNamespace::create(e.ns);
    require(ns.has_value(), "the packed archive's namespaces are valid");
    const auto name = quillmere_dat::entry_file_name(e.file_id, e.type_id);
    const auto path = spans > 1 ? quillmere_dat::namespace_folder(*ns) + "/" + name : name;
    require(repacked.emplace(path, e.payload).second, "the packed archive names each path once");
  }
  require(repacked == files[0], "the packed archive holds what unpack wrote");

  // Undamaged: exactly the built entries (namespace, ID, pruned marker and payload), and verify
  // accepts the container against hash's manifest.
  if (!damaged) {
    const auto manifest = dir / "manifest";
    qm_fuzz::write_bytes(manifest, qm_fuzz::Bytes(hashed[0].text.begin(), hashed[0].text.end()));
    VerifyArgs verify;
    verify.path = input;
    verify.manifest = manifest;
    require(capture([&](std::FILE* out) { return run_verify(verify, out); }).ok,
            "verify accepts the built container and hash's manifest of it");
    std::map<std::pair<std::string, std::uint32_t>, std::pair<bool, qm_fuzz::Bytes>> want, got;
    for (const auto& e : built.entries) want[{built.archive ? e.ns : "", e.id}] = {e.pruned, e.payload};
    for (auto& e : qm_test::read_archive_entries(packed))
      got[{built.archive ? e.ns : "", e.file_id}] = {(e.flags & quillmere_dat::archive::kFlagPruned) != 0,
                                                     std::move(e.payload)};
    require(want == got, "the direct pack of a built container holds what was built");
  }
  return 0;
}
