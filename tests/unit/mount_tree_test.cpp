// The mount's file tree and payload cache, without the kernel: names, sizes, listings and
// contents against what the fixtures hold.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "container_fixtures.hpp"
#include "dat_builder.hpp"
#include "mount_session.hpp"
#include "qma_builder.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_mount/tree.hpp"
#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using quillmere_mount::Ino;
using quillmere_mount::kRootIno;
using quillmere_mount::MountTree;
using qm_test::TempDir;

// Everything under a folder of the tree: path relative to the root -> inode.
void walk(const MountTree& tree, Ino dir, const std::string& prefix, std::map<std::string, Ino>& out) {
  // Recurses depth-first from listing offset 0, skipping the dot entries. For each child it also
  // checks that lookup by the listed name gives the same inode and that attributes agree on
  // folder-ness, so one walk tests list, lookup and attributes against each other. Returning true
  // asks the listing for more names.
  tree.list(dir, 0, [&](std::string_view name, Ino ino, bool is_dir, std::uint64_t) {
    if (name == "." || name == "..") return true;
    const auto path = prefix + std::string(name);
    out[path] = ino;
    EXPECT_EQ(tree.lookup(dir, name), ino) << path;
    EXPECT_EQ(tree.attributes(ino)->is_dir, is_dir) << path;
    if (is_dir) walk(tree, ino, path + "/", out);
    return true;
  });
}

// A slice from offset 0 of length ~0ull asks for all of the contents, and its pieces are joined in
// order. A failed open becomes a runtime_error with its message, so the test fails loudly instead
// of comparing an empty vector.
Bytes read_all(const MountTree& tree, Ino ino) {
  auto contents = tree.open(ino);
  if (!contents) throw std::runtime_error(contents.error().message());
  Bytes out;
  for (auto piece : contents->slice(0, ~0ull)) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// The folder's names in order, having checked that a listing started after each of them (as
// the kernel resumes when its buffer fills) goes on with the next.
std::vector<std::string> listing_resumed(const MountTree& tree, Ino folder) {
  // The first pass records each name with the offset handed along with it; that offset is where a
  // later listing is started from.
  std::vector<std::pair<std::string, std::uint64_t>> all;
  tree.list(folder, 0, [&](std::string_view name, Ino, bool, std::uint64_t next) {
    all.emplace_back(name, next);
    return true;
  });
  std::vector<std::string> names;
  for (std::size_t k = 0; k < all.size(); ++k) {
    names.push_back(all[k].first);
    std::vector<std::string> rest;
    // Entry k's listing restarts from the offset given with entry k-1, or from 0 for the first,
    // and must yield entry k first. Returning false once two names are held stops it as a full
    // buffer would.
    tree.list(folder, k == 0 ? 0 : all[k - 1].second, [&](std::string_view name, Ino, bool, std::uint64_t) {
      rest.emplace_back(name);
      return rest.size() < 2;  // a buffer with room for two names
    });
    // An empty resumed listing means the offset skipped past the end. The front is compared only
    // when there is one, so the failure stays an expectation rather than a crash.
    EXPECT_FALSE(rest.empty()) << k;
    if (!rest.empty()) {
      EXPECT_EQ(rest.front(), all[k].first) << k;
    }
  }
  return names;
}

// The portal fixture and a JPEG texture 06000011, written to `path`; what it holds.
std::vector<qm_test::FixtureEntry> write_portal_with_jpeg(const fs::path& path) {
  auto entries = qm_test::portal_fixture_entries();
  Bytes jpeg = qm_test::noise(200, 9);
  // Bytes 16..19 hold the little-endian 32-bit value 500 (0xF4, 0x01, 0, 0), which makes this
  // texture the one JPEG among the fixture's textures.
  jpeg[16] = 0xF4, jpeg[17] = 0x01, jpeg[18] = jpeg[19] = 0;  // format 500
  entries.push_back({0x06000011, 6, jpeg, true});
  qm_test::write_dat_fixture(path, entries, 1024, 1);
  return entries;
}

TEST(MountTree, DatabaseShowsUnpacksNamesSizesAndPayloads) {
  TempDir dir;
  const auto entries = write_portal_with_jpeg(dir / "a.dat");
  const Bytes& jpeg = entries.back().payload;
  auto provider = quillmere_dat::Provider::open(dir / "a.dat");
  ASSERT_TRUE(provider);
  auto tree = MountTree::build(*provider, dir / "a.dat", "ignored for a database");
  ASSERT_TRUE(tree) << tree.error().message();

  std::map<std::string, Ino> paths;
  walk(**tree, kRootIno, "", paths);
  std::map<std::string, Ino> expected_names;
  std::set<Ino> inodes;
  // Every path must have its own inode; a repeat would make two files one to the kernel.
  for (const auto& [path, ino] : paths) EXPECT_TRUE(inodes.insert(ino).second) << path;
  for (const auto& e : entries) {
    const auto name = qm_test::unpacked_name(e);
    ASSERT_TRUE(paths.contains(name)) << name;
    const Ino ino = paths[name];
    EXPECT_EQ((*tree)->attributes(ino)->size, e.payload.size()) << name;
    EXPECT_EQ(read_all(**tree, ino), e.payload) << name;
  }
  // The fixture's audio (64 bytes) and the JPEG texture; the other textures are not JPEG.
  const Bytes& audio = entries[4].payload;
  ASSERT_EQ(entries[4].file_id, 0x0A000002u);
  // Three paths beyond the entries: the native folder and its two files.
  EXPECT_EQ(paths.size(), entries.size() + 3);
  ASSERT_TRUE(paths.contains("native/06000011.jpg"));
  ASSERT_TRUE(paths.contains("native/0A000002.wav"));
  // The JPEG file is the texture payload without its first 24 bytes.
  EXPECT_EQ(read_all(**tree, paths["native/06000011.jpg"]), Bytes(jpeg.begin() + 24, jpeg.end()));
  const Bytes wav = read_all(**tree, paths["native/0A000002.wav"]);
  // From offset 44 the WAV holds the audio payload from offset 30 on. It is therefore 44 - 30 = 14
  // bytes longer, and its attributed size must agree with what is read.
  EXPECT_EQ(wav.size(), audio.size() + 14);
  EXPECT_EQ((*tree)->attributes(paths["native/0A000002.wav"])->size, wav.size());
  EXPECT_EQ(Bytes(wav.begin() + 44, wav.end()), Bytes(audio.begin() + 30, audio.end()));

  // Lookups are exact: a lower-case id or type, a wrong or missing type suffix, a trailing space,
  // a longer folder name and a three-dot name all miss.
  for (const char* name : {"0e00000e.E", "0E00000E.e", "0E00000E.F", "0E00000E", "0E00000E.E ", "native2", "..."})
    EXPECT_EQ((*tree)->lookup(kRootIno, name), std::nullopt) << name;
  // Only JPEG textures and audio get native files, and each only under its own extension.
  EXPECT_EQ((*tree)->lookup(paths["native"], "06000010.jpg"), std::nullopt);  // not a JPEG
  EXPECT_EQ((*tree)->lookup(paths["native"], "06000011.wav"), std::nullopt);
}

TEST(MountTree, ListingResumesFromAnyPosition) {
  TempDir dir;
  const auto entries = qm_test::cell_fixture_entries();
  qm_test::write_dat_fixture(dir / "cell.dat", entries, 256, 2);
  auto provider = quillmere_dat::Provider::open(dir / "cell.dat");
  auto tree = MountTree::build(*provider, dir / "cell.dat", std::nullopt);
  ASSERT_TRUE(tree);
  const auto all = listing_resumed(**tree, kRootIno);
  // The root lists ".", "..", native and one name per entry, with native straight after the dot
  // entries.
  ASSERT_EQ(all.size(), entries.size() + 3);
  EXPECT_EQ(all[2], "native");
}

// Names the kernel may ask for that are not there, in each kind of folder, are not found; the
// folder of namespaces and a native folder resume from any position as the entries do.
TEST(MountTree, AbsentNamesAreNotFoundAndEveryKindOfFolderResumes) {
  TempDir dir;
  write_portal_with_jpeg(dir / "a.dat");
  qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), false);
  auto dat = quillmere_dat::Provider::open(dir / "a.dat");
  auto qma = quillmere_dat::Provider::open(dir / "two.qma");
  ASSERT_TRUE(dat && qma);
  auto dat_tree = MountTree::build(*dat, dir / "a.dat", std::nullopt);
  auto qma_tree = MountTree::build(*qma, dir / "two.qma", std::nullopt);
  ASSERT_TRUE(dat_tree && qma_tree);
  const MountTree& by_ns = **qma_tree;
  const MountTree& flat = **dat_tree;
  // value() throws if native is absent, which ends the test before the table is used.
  const Ino native = flat.lookup(kRootIno, "native").value();
  // Each row is a tree, a folder in it and a name that must not resolve. The rows cover a missing
  // namespace, an entry name at a namespaced root, a wrong separator, a non-hex digit or a sign,
  // too few digits, and ids that are well formed but not in the database.
  const struct {
    const MountTree& tree;
    Ino folder;
    std::string name;
  } absent[] = {
      {by_ns, kRootIno, "eor_none"},     {by_ns, kRootIno, "0E00000E.E"},  {flat, kRootIno, "0E00000E-E"},
      {flat, kRootIno, "G600000E.E"},    {flat, kRootIno, "-600000E.E"},   {flat, kRootIno, "FFFFFFFF.6"},
      {flat, kRootIno, "06000FFF.6"},    {flat, native, "0600011.jpg"},    {flat, native, "0600001X.jpg"},
      {flat, native, "FFFFFFFF.jpg"},    {flat, native, "06000012.jpg"},
  };
  for (const auto& c : absent) EXPECT_EQ(c.tree.lookup(c.folder, c.name), std::nullopt) << c.name;
  // The namespaced root holds one folder per namespace, with '/' turned into '_'. The flat tree's
  // native folder holds the JPEG and the WAV.
  EXPECT_EQ(listing_resumed(by_ns, kRootIno), (std::vector<std::string>{".", "..", "eor_cell", "eor_portal"}));
  EXPECT_EQ(listing_resumed(flat, native), (std::vector<std::string>{".", "..", "06000011.jpg", "0A000002.wav"}));
}

TEST(MountTree, ArchiveWithSeveralNamespacesHasAFolderEachOrTheChosenOneAtTheRoot) {
  TempDir dir;
  const auto entries = qm_test::two_namespace_entries();
  qm_test::write_archive_fixture(dir / "two.qma", entries, true);
  auto provider = quillmere_dat::Provider::open(dir / "two.qma");
  ASSERT_TRUE(provider);
  auto tree = MountTree::build(*provider, dir / "two.qma", std::nullopt);
  ASSERT_TRUE(tree) << tree.error().message();
  std::map<std::string, Ino> paths;
  walk(**tree, kRootIno, "", paths);
  // Each namespace folder has its own native folder. An entry's name is the file id in eight
  // upper-case hex digits, a dot, and the type id in unpadded upper-case hex, so file 0x0E00000E
  // of type 0xE is 0E00000E.E.
  std::set<std::string> expected = {"eor_cell", "eor_cell/native", "eor_portal", "eor_portal/native"};
  for (const auto& e : entries) {
    const auto path = fmt::format("{}/{:08X}.{:X}", e.ns == "eor/cell" ? "eor_cell" : "eor_portal", e.file_id, e.type_id);
    expected.insert(path);
    ASSERT_TRUE(paths.contains(path)) << path;
    EXPECT_EQ((*tree)->attributes(paths[path])->size, e.payload.size()) << path;
    EXPECT_EQ(read_all(**tree, paths[path]), e.payload) << path;
  }
  std::set<std::string> names;
  for (const auto& [path, ino] : paths) names.insert(path);
  // Comparing the whole set shows that nothing beyond these folders and entries is shown.
  EXPECT_EQ(names, expected);

  // Naming a namespace puts only its entries and its native folder at the root.
  auto chosen = MountTree::build(*provider, dir / "two.qma", "eor/portal");
  ASSERT_TRUE(chosen);
  std::map<std::string, Ino> portal;
  walk(**chosen, kRootIno, "", portal);
  EXPECT_EQ(portal.size(), 4u);  // three entries and native/
  EXPECT_TRUE(portal.contains("0E00000E.E"));

  // An unknown namespace fails the build, and the message quotes the archive's path.
  auto missing = MountTree::build(*provider, dir / "two.qma", "eor/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), fmt::format("Namespace eor/none not found in \"{}\"", (dir / "two.qma").string()));
}

// Names that could not all be shown are refused before mounting, as unpack refuses to write them.
TEST(MountTree, RefusesFoldersThatClashAndIndexesOutOfOrder) {
  TempDir dir;
  // "a/b" would mount as a_b, the same folder as the namespace already named a_b, so the build
  // must refuse.
  qm_test::write_archive_fixture(dir / "clash.qma", {{"a/b", 1, 2, 0, {'a'}}, {"a_b", 1, 2, 0, {'b'}}}, false);
  qm_test::QmaArchiveBuilder q;
  // Ids added as 1, 3, 2 leave the index out of order; the message names the first id that follows
  // a larger one.
  for (std::uint32_t id : {1, 3, 2}) q.add("eor/portal", id, 6, qm_test::noise(5, id));
  qm_test::write_file(dir / "unsorted.qma", q.build());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"clash.qma", "Two namespaces of \"{}\" mount as the same folder \"a_b\""},
      {"unsorted.qma", "Index of \"{}\" is not sorted: eor/portal:00000002 follows 00000003"},
  };
  for (const auto& [name, message] : cases) {
    auto provider = quillmere_dat::Provider::open(dir / name);
    ASSERT_TRUE(provider) << name;
    auto tree = MountTree::build(*provider, dir / name, std::nullopt);
    ASSERT_FALSE(tree) << name;
    EXPECT_EQ(tree.error().message(), fmt::format(fmt::runtime(message), (dir / name).string()));
  }
}

TEST(MountTree, ADamagedEntryFailsToOpenWithTheReasonAndOthersStillRead) {
  TempDir dir;
  qm_test::write_broken_chain_dat(dir / "broken.dat");
  auto provider = quillmere_dat::Provider::open(dir / "broken.dat");
  ASSERT_TRUE(provider);
  auto tree = MountTree::build(*provider, dir / "broken.dat", std::nullopt);
  ASSERT_TRUE(tree);
  const auto good = (*tree)->lookup(kRootIno, "01000001.1");
  const auto bad = (*tree)->lookup(kRootIno, "01000002.1");
  ASSERT_TRUE(good && bad);
  // The size is reported although the entry cannot be read; the failure appears only on open, as a
  // chain of reasons from the entry down to the read that fell short.
  EXPECT_EQ((*tree)->attributes(*bad)->size, 3000u);
  auto failed = (*tree)->open(*bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain, (std::vector<std::string>{"Failed to read entry 01000002", "IO error: failed to fill whole buffer",
                                                             "failed to fill whole buffer"}));
  // The damage stays with its entry: the good one still reads its 10 bytes.
  EXPECT_EQ(read_all(**tree, *good), qm_test::noise(10, 1));
}

// A detached mount's parent hears from the child that the folder is mounted, or why it is not,
// or that the child ended without a word.
TEST(MountHandoff, TheParentHearsTheChildsWord) {
  struct Case {
    int word;  // 0 mounted, 1 failed, 2 none
    std::optional<std::vector<std::string>> error;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt},
      {1, std::vector<std::string>{"Cannot mount on \"m\": refused", "why"}},
      {2, std::vector<std::string>{"The mount's process ended before the folder was mounted"}},
  };
  for (const auto& c : cases) {
    // In the child the result holds a handle that tests true. In the parent it holds a value that
    // tests false once the child has said mounted, or an error with the child's chain or the note
    // that it ended silently.
    auto forked = quillmere_mount::Handoff::fork();
    // A failed fork is tolerated only in cases that expect an error.
    ASSERT_TRUE(forked || c.error);
    if (forked && *forked) {  // the child: say the word and leave at once
      if (c.word == 0) (*forked)->mounted();
      if (c.word == 1) (*forked)->failed(quillmere_dat::ErrorChain{{"Cannot mount on \"m\": refused", "why"}, std::nullopt});
      ::_exit(0);
    }
    if (c.error) {
      ASSERT_FALSE(forked) << c.word;
      EXPECT_EQ(forked.error().chain, *c.error);
    } else {
      EXPECT_TRUE(forked) << forked.error().message();
    }
    int status;
    // Reaps every child that has already ended, without blocking, so none is left over between
    // cases.
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  }
}

}  // namespace
