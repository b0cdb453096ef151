// A container kind the tool does not ship, held in memory and defined in this file alone, run
// through the real commands: they list, hash, unpack, verify, pack and diff it as they do the
// DAT and QMA kinds, through the container interface and the one walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "cli.hpp"
#include "commands.hpp"
#include "container_kinds.hpp"
#include "quillmere_dat/archive/reader.hpp"
#include "quillmere_dat/entry_walk.hpp"
#include "quillmere_sqlite/database.hpp"
#include "serve/explorer.hpp"
#include "run_tool.hpp"

namespace {

using namespace quillmere_dat;
using qm_test::TempDir;

// A ".mem" file: one line per entry, "NAMESPACE ID TYPE HEX", grouped by namespace in label
// order, IDs rising in each. The whole thing is read into memory when opened.
class MemoryContainer final : public Container {
 public:
  static ChainResult<std::unique_ptr<const Container>> open(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::unexpected(ErrorChain::msg("cannot read " + path.string()));
    auto c = std::make_unique<MemoryContainer>();
    std::string ns, hex;
    std::uint32_t id = 0, type = 0;
    while (in >> ns >> std::hex >> id >> type >> hex) {
      if (c->groups_.empty() || c->groups_.back().ns->as_str() != ns)
        c->groups_.push_back({*archive::ResourceNamespace::create(ns), 0});
      std::vector<std::uint8_t> bytes;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
      if (hex == "-") bytes.clear();
      const auto size = static_cast<std::uint32_t>(bytes.size());
      c->entries_.push_back({c->payloads_.size(), id, type, size, size, 0,
                             static_cast<std::uint32_t>(c->groups_.size() - 1)});
      c->payloads_.push_back(std::move(bytes));
      ++c->groups_.back().entries;
    }
    return c;
  }

  std::string_view kind_label() const override { return "MEM"; }
  const utils::File* file() const override { return nullptr; }
  std::uint64_t entry_count() const override { return entries_.size(); }
  const std::vector<NamespaceGroup>& namespaces() const override { return groups_; }
  bool namespaced() const override { return true; }
  void read_entries(std::uint32_t group, std::uint64_t first, std::uint32_t count, EntryBlock& block) const override {
    block.clear();
    std::uint64_t seen = 0;
    for (const auto& e : entries_) {
      if (e.group != group) continue;
      if (seen >= first && block.entries.size() < count) block.entries.push_back(e);
      ++seen;
    }
  }
  DatResult<Entry> find(Namespace ns, std::uint32_t id) const override {
    for (const auto& e : entries_)
      if (e.id == id && (!ns || groups_[e.group].ns->as_str() == *ns)) return e;
    return std::unexpected(DatError::not_found(id));
  }
  DatResult<std::vector<std::uint8_t>> read_payload(const Entry& e, archive::Decompressor*) const override {
    return payloads_.at(e.offset);
  }
  DatResult<std::uint64_t> payload_size(const Entry& e) const override { return e.size; }
  std::uint64_t read_cost(const Entry& e) const override { return e.size; }
  bool compressed(const Entry&) const override { return false; }
  EntryFacts facts(const Entry& e) const override { return {e.size, e.offset, 0, false, {}, {}, {}, {}}; }
  void list_line(const Entry& e, std::string& out) const override {
    out += fmt::format("{} {:08X} {:X} {}", groups_[e.group].ns->as_str(), e.id, e.type, e.size);
  }
  std::vector<std::string> info_lines(const Entry& e) const override { return {fmt::format("ID {:08X}", e.id)}; }

 private:
  std::vector<NamespaceGroup> groups_;
  std::vector<Entry> entries_;  // offset: the payload's position in payloads_
  std::vector<std::vector<std::uint8_t>> payloads_;
};

struct CommandRun {
  int status = 0;
  std::string out, error;
};

// The command line as dat-tool parses it, run in this process with its report captured.
CommandRun run(std::vector<std::string> args) {
  static const bool registered = [] {
    dat_tool::add_container_kind({"mem", &MemoryContainer::open});
    return true;
  }();
  (void)registered;
  args.insert(args.begin(), "dat-tool");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  auto parsed = dat_tool::parse_cli(static_cast<int>(argv.size()), argv.data());
  EXPECT_TRUE(parsed.cli) << parsed.err;
  if (!parsed.cli) return {2, "", parsed.err};
  std::FILE* out = std::tmpfile();
  auto ran = dat_tool::run_command(parsed.cli->command, out);
  CommandRun r;
  std::rewind(out);
  for (int ch; (ch = std::fgetc(out)) != EOF;) r.out.push_back(static_cast<char>(ch));
  std::fclose(out);
  if (ran) r.status = *ran;
  else {
    r.status = dat_tool::failure_status(parsed.cli->command);
    r.error = ran.error().message();
  }
  return r;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ThirdContainerKind, TheCommandsListHashUnpackVerifyPackAndDiffIt) {
  TempDir dir;
  std::ofstream(dir / "x.mem") << "alpha 1 6 68656c6c6f\n"
                                  "alpha 2 6 -\n"
                                  "beta 1 A 000102ff\n";

  auto listed = run({"list", (dir / "x.mem").string()});
  EXPECT_EQ(listed.status, 0) << listed.error;
  EXPECT_EQ(listed.out, "alpha 00000001 6 5\nalpha 00000002 6 0\nbeta 00000001 A 4\n");

  // Two namespaces: a folder each, as for an archive; the folder's sums check out with sha256sum.
  auto unpacked = run({"unpack", (dir / "x.mem").string(), (dir / "out").string()});
  EXPECT_EQ(unpacked.status, 0) << unpacked.error;
  EXPECT_EQ(slurp(dir / "out/alpha/00000001.6"), "hello");
  EXPECT_EQ(slurp(dir / "out/alpha/00000002.6"), "");
  EXPECT_EQ(slurp(dir / "out/beta/00000001.A"), std::string("\x00\x01\x02\xff", 4));
  auto hashed = run({"hash", (dir / "x.mem").string()});
  EXPECT_EQ(hashed.status, 0) << hashed.error;
  EXPECT_NE(hashed.out.find("  alpha/00000001.6\n"), std::string::npos) << hashed.out;
  std::ofstream(dir / "out/sums") << hashed.out;
  EXPECT_EQ(std::system(fmt::format("cd '{}' && sha256sum --quiet -c sums", (dir / "out").string()).c_str()), 0);

  auto verified = run({"verify", (dir / "x.mem").string(), "--namespace", "beta"});
  EXPECT_EQ(verified.status, 0) << verified.error;
  EXPECT_EQ(verified.out, "Verified 1 entries: 0 damaged\n");

  // Packed into an archive, it holds the same entries: diff finds nothing, one thread or two.
  auto packed = run({"qma-pack", (dir / "x.mem").string(), (dir / "x.qma").string(), "-c"});
  EXPECT_EQ(packed.status, 0) << packed.error;
  auto reader = archive::QmaReader::open(dir / "x.qma");
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->entry_count(), 3u);
  for (const char* jobs : {"1", "2"}) {
    auto same = run({"diff", (dir / "x.mem").string(), (dir / "x.qma").string(), "-j", jobs});
    EXPECT_EQ(same.status, 0) << same.error;
    EXPECT_EQ(same.out, "0 added, 0 removed, 0 changed, 3 unchanged\n");
  }

  std::ofstream(dir / "y.mem") << "alpha 1 6 68656c6c6f21\nbeta 1 A 000102ff\nbeta 7 A 00\n";
  auto changed = run({"diff", (dir / "x.mem").string(), (dir / "y.mem").string()});
  EXPECT_EQ(changed.status, 1) << changed.error;
  EXPECT_EQ(changed.out,
            "changed alpha:00000001 - Texture (DDS/JPG) (0x00000006) - Size: 5 -> 6\n"
            "removed alpha:00000002 - Texture (DDS/JPG) (0x00000006) - Size: 0\n"
            "added   beta:00000007 - Audio (WAV) (0x0000000A) - Size: 1\n"
            "1 added, 1 removed, 1 changed, 1 unchanged\n");
}

// A container that is no file: sql writes its entries with no size or digest of a file, the
// explorer's head of a payload is the payload's first bytes, read whole, and a store refuses it.
TEST(ThirdContainerKind, SqlAndTheExplorerTakeAContainerThatIsNoFileAndAStoreRefusesIt) {
  TempDir dir;
  std::ofstream(dir / "x.mem") << "alpha 1 6 68656c6c6f\n"
                                  "beta 1 A 000102ff\n";
  const auto database = dir / "x.sqlite";
  auto written = run({"sql", (dir / "x.mem").string(), "-o", database.string()});
  EXPECT_EQ(written.status, 0) << written.error;
  EXPECT_EQ(written.out, fmt::format("Wrote 2 entries (0 records decoded, 0 left out) to \"{}\"\n", database.string()));
  const auto rows = [&](const std::string& sql) {
    auto db = quillmere_sqlite::Database::open(database, quillmere_sqlite::Access::Read, "x");
    EXPECT_TRUE(db);
    auto stmt = db->prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    std::string out;
    for (auto row = stmt->step(); row && *row; row = stmt->step()) out += stmt->any_text(0) + "|" + stmt->any_text(1) + "\n";
    return out;
  };
  EXPECT_EQ(rows("SELECT key, value FROM meta WHERE key IN ('kind', 'size', 'sha256', 'entries') ORDER BY key"),
            "entries|2\nkind|MEM\nsha256|\nsize|0\n");
  EXPECT_EQ(rows("SELECT namespace, sha256 FROM entries ORDER BY entry"),
            "alpha|2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\n"
            "beta|3d1f57c984978ef98a18378c8166c1cb8ede02c03eeb6aee7e2f121dfeee3e56\n");

  const std::vector<std::filesystem::path> paths = {dir / "x.mem"};
  auto explorer = dat_tool::serve::Explorer::open(paths, 1);
  ASSERT_TRUE(explorer) << explorer.error().message();
  const auto head = (*explorer)->handle({"GET", "/api/containers/0/entries/1/head?namespace=alpha", "h"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "hello");
  // A store keeps only a file: it refuses the container before reading an entry.
  ASSERT_EQ(run({"store", "init", (dir / "s").string()}).status, 0);
  const auto added = run({"store", "add", (dir / "s").string(), (dir / "x.mem").string(), "--label", "v1"});
  EXPECT_EQ(added.status, 1);
  EXPECT_EQ(added.error, fmt::format("\"{}\" is not a file the store can keep", (dir / "x.mem").string()));
}

}  // namespace

// The walk's items one at a time and a batch at a time are the same items: the order check, the
// entries a selection passes over, and the namespaces, whatever the batch size.
TEST(ThirdContainerKind, TheWalkGivesTheSameItemsOneAtATimeAndInBatches) {
  TempDir dir;
  std::ofstream(dir / "y.mem") << "alpha 1 6 01\nalpha 5 6 02\nalpha 3 7 03\nalpha 5 6 04\n"
                                  "alpha 9 6 05\nbeta 2 6 06\nbeta 4 7 07\nbeta 8 6 08\n";
  auto opened = MemoryContainer::open(dir / "y.mem");
  ASSERT_TRUE(opened);
  const Container& container = **opened;
  auto describe = [&](const WalkItem& item) {
    return fmt::format("{}:{} after {} skipped {}", item.ns ? item.ns->as_str() : std::string_view("-"),
                       item.entry.id, item.not_after ? static_cast<long>(*item.not_after) : -1L,
                       item.skipped_before);
  };
  for (const bool select : {false, true}) {
    WalkOptions options;
    if (select) options.select.add_type(6);
    auto one = EntryWalk::open(container, dir / "y.mem", options);
    ASSERT_TRUE(one);
    std::vector<std::string> expected;
    while (auto item = one->next().value()) expected.push_back(describe(*item));
    ASSERT_EQ(expected.size(), select ? 6u : 8u);
    for (const std::size_t batch : {1u, 2u, 3u, 100u}) {
      auto walk = EntryWalk::open(container, dir / "y.mem", options);
      ASSERT_TRUE(walk);
      std::vector<WalkItem> items(batch);
      std::vector<std::string> got;
      while (const std::size_t n = walk->next_items(items).value())
        for (std::size_t i = 0; i < n; ++i) got.push_back(describe(items[i]));
      EXPECT_EQ(got, expected) << "batch " << batch << (select ? ", type 6 only" : "");
      EXPECT_EQ(walk->skipped_at_end(), one->skipped_at_end());
    }
  }
}
