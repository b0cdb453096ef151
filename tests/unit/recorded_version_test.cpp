// A store's version opened for its recorded walk (Opening::Recorded): diff asks it only for the
// walk and the payloads' digests, but it is a whole Container, and every other question it answers
// as the version opened whole does, rebuilding on first need. When that rebuild fails, each of
// them fails (or answers "nothing") with why, while the walk and the digests still answer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "container_fixtures.hpp"
#include "quillmere_dat/file.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_store/version_container.hpp"
#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere_dat::Container;
using quillmere_dat::Entry;
using quillmere_dat::Extent;
using quillmere_dat::Opening;
using quillmere_dat::Provider;
using qm_test::run_tool;
using qm_test::TempDir;

// Builds a temporary store holding two versions: a dat fixture and an archive fixture, each
// labelled with its file name. The tool runs must go in order, with init before each add.
struct Stored {
  TempDir dir;
  Stored() {
    qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
    qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), true);
    EXPECT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
    for (const auto* name : {"portal.dat", "two.qma"})
      EXPECT_EQ(run_tool({"store", "add", "s", name, "--label", name}, dir.path()).status, 0) << name;
  }
  Provider open(const std::string& label, Opening opening) const {
    // The store directory "s" followed by "@label" names one version. A failed open throws, which
    // gtest reports as a failure of the test that built it.
    auto p = Provider::open(dir / ("s@" + label), quillmere_store::container_kinds(), opening);
    if (!p) throw std::runtime_error(p.error().message());
    return std::move(*p);
  }
};

std::vector<Entry> walk(const Container& c) {
  std::vector<Entry> all;
  quillmere_dat::EntryBlock block;
  // Reads each namespace over the full ID range and appends them in namespace order. Two walks of
  // the same version can then be compared index by index.
  for (std::uint32_t g = 0; g < c.namespaces().size(); ++g) {
    c.read_entries(g, 0, UINT32_MAX, block);
    EXPECT_FALSE(block.error);
    all.insert(all.end(), block.entries.begin(), block.entries.end());
  }
  return all;
}

std::set<std::pair<std::uint64_t, std::uint32_t>> layout(const Container& c) {
  // A set drops the order in which extents are reported, so two containers match when they report
  // the same offsets and lengths in any order.
  std::set<std::pair<std::uint64_t, std::uint32_t>> out;
  EXPECT_TRUE(c.layout_extents([&](const Extent& x) { out.insert({x.offset, x.length}); }));
  return out;
}

// The value, or (failing the test) an empty one.
template <class T>
T ok(quillmere_dat::DatResult<T> r) {
  // Records the failure and returns an empty value, so the comparisons that follow still run after
  // an error.
  if (r) return std::move(*r);
  ADD_FAILURE() << r.error().message();
  return T{};
}

std::optional<std::string_view> ns_of(const Container& c, const Entry& e) {
  // Gives find the entry's namespace name, or nullopt when namespace_of finds none.
  const auto* ns = quillmere_dat::namespace_of(c, e);
  return ns ? std::optional(ns->as_str()) : std::nullopt;
}

TEST(StoreRecordedVersion, AnswersWhatTheWalkDoesNotHoldAsTheVersionOpenedWhole) {
  const Stored s;
  for (const auto* label : {"portal.dat", "two.qma"}) {
    SCOPED_TRACE(label);
    const auto whole = s.open(label, Opening::Whole);
    const auto recorded = s.open(label, Opening::Recorded);
    const Container& w = whole.container();
    const Container& r = recorded.container();
    EXPECT_EQ(r.kind_label(), w.kind_label());
    EXPECT_EQ(r.entry_count(), w.entry_count());
    EXPECT_EQ(r.dataset(), w.dataset());
    // Asserted before the length comparison below dereferences it; the recorded version has a file
    // only after its rebuild.
    ASSERT_NE(r.file(), nullptr);
    EXPECT_EQ(*quillmere_dat::utils::len_compat(*r.file()), *quillmere_dat::utils::len_compat(*w.file()));
    EXPECT_EQ(layout(r), layout(w));
    const auto rs = walk(r), ws = walk(w);
    ASSERT_EQ(rs.size(), ws.size());
    for (std::size_t i = 0; i < rs.size(); ++i) {
      const Entry& re = rs[i];
      const Entry& we = ws[i];
      SCOPED_TRACE(fmt::format("{:08X}", we.id));
      // Found by its name, it is the walk's entry again.
      const auto found = r.find(ns_of(r, re), re.id);
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(found->offset, re.offset);
      EXPECT_EQ(found->group, re.group);
      EXPECT_EQ(ok(r.read_payload(re)), ok(w.read_payload(we)));
      std::vector<std::uint8_t> pieces;
      // The pieces handed to the callback, joined in order, must equal the payload read in one
      // call.
      EXPECT_TRUE(r.read_payload_to(re, [&](std::span<const std::uint8_t> p) -> quillmere_dat::DatResult<void> {
        pieces.insert(pieces.end(), p.begin(), p.end());
        return {};
      }));
      EXPECT_EQ(pieces, ok(w.read_payload(we)));
      EXPECT_EQ(ok(r.payload_head(re, 5)), ok(w.payload_head(we, 5)));
      EXPECT_EQ(ok(r.payload_size(re)), ok(w.payload_size(we)));
      EXPECT_EQ(ok(r.stored_extents(re)), ok(w.stored_extents(we)));
      EXPECT_EQ(r.compressed(re), w.compressed(we));
      const auto rf = r.facts(re), wf = w.facts(we);
      EXPECT_EQ(std::tie(rf.size, rf.offset, rf.flags, rf.compressed, rf.pruned, rf.stored_size, rf.timestamp, rf.version),
                std::tie(wf.size, wf.offset, wf.flags, wf.compressed, wf.pruned, wf.stored_size, wf.timestamp, wf.version));
      std::string rl, wl;
      r.list_line(re, rl);
      w.list_line(we, wl);
      EXPECT_EQ(rl, wl);
      EXPECT_EQ(r.info_lines(re), w.info_lines(we));
    }
    // No fixture entry uses this ID. Both openings must refuse it with the same message.
    const auto missing = r.find(std::nullopt, 0x7FFFFFFF);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), w.find(std::nullopt, 0x7FFFFFFF).error().message());
  }
}

TEST(StoreRecordedVersion, AFailedRebuildFailsAllButTheWalkAndTheDigests) {
  const Stored s;
  const auto digests = s.open("two.qma", Opening::Recorded);
  std::vector<quillmere_dat::KnownPayload> known;
  // Digests are taken while the store is intact. The dereference relies on the recorded opening
  // having one for each walked entry.
  for (const auto& e : walk(digests.container())) known.push_back(*digests.container().known_payload(e));
  // With the packs moved away, the rebuild cannot succeed, but the recorded walk is still there.
  fs::rename(s.dir / "s" / "packs", s.dir / "packs.away");
  const auto recorded = s.open("two.qma", Opening::Recorded);
  const Container& r = recorded.container();
  const std::string why = fmt::format("Other error: Cannot rebuild two.qma from store \"{}\"", (s.dir / "s").string());
  EXPECT_EQ(r.kind_label(), "QMA");
  // Six entries from the two-namespace fixture, still counted with no rebuild.
  EXPECT_EQ(r.entry_count(), 6u);
  EXPECT_EQ(r.file(), nullptr);
  // The failure and its causes: why the rebuild failed is not lost behind the first line.
  const auto failed = [&](const auto& result) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(why + ": ")) << result.error().message();
    EXPECT_GT(result.error().message().size(), why.size() + 2);
  };
  failed(r.layout_extents([](const Extent&) {}));
  const auto entries = walk(r);
  ASSERT_EQ(entries.size(), known.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    SCOPED_TRACE(fmt::format("{:08X}", e.id));
    EXPECT_EQ(r.known_payload(e)->sha256, known[i].sha256);
    // The size comes from what was recorded, so it still answers.
    EXPECT_EQ(ok(r.payload_size(e)), known[i].size);
    failed(r.find(ns_of(r, e), e.id));
    failed(r.read_payload(e));
    failed(r.read_payload_to(e, [](std::span<const std::uint8_t>) -> quillmere_dat::DatResult<void> { return {}; }));
    failed(r.payload_head(e, 5));
    failed(r.stored_extents(e));
    // The answers that have no error channel give "nothing": not compressed, size 0, the line
    // passed in left as "kept", and no info lines.
    EXPECT_FALSE(r.compressed(e));
    EXPECT_EQ(r.facts(e).size, 0u);
    std::string line = "kept";
    r.list_line(e, line);
    EXPECT_EQ(line, "kept");
    EXPECT_TRUE(r.info_lines(e).empty());
  }
}

}  // namespace
