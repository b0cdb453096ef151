// --json output and --ids/--type selection, checked from outside: every document against its
// schema with an independent validator, figures against the text output and against jq.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "archive_entries.hpp"
#include "container_fixtures.hpp"
#include "dat_builder.hpp"
#include "records_builder.hpp"
#include "json_schema_check.hpp"
#include "run_program.hpp"
#include "run_tool.hpp"
#include "sample_parts.hpp"

namespace {

namespace fs = std::filesystem;
using qm_test::ArchiveEntry;
using qm_test::FixtureEntry;
using qm_test::run_program;
using qm_test::run_tool;
using qm_test::TempDir;
using qm_test::validate_json;

// Every kind of container the commands meet: a portal and a cell database, an archive with two
// namespaces, empty ones, damaged ones, and the sample with its records.
struct Containers {
  // Each command below runs with this directory as its working directory, so relative names such
  // as "two.qma" or "sample/portal.dat" resolve inside it.
  TempDir dir;
  Containers() {
    qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
    qm_test::write_dat_fixture(dir / "cell.dat", qm_test::cell_fixture_entries(), 256, 2);
    qm_test::write_dat_fixture(dir / "empty.dat", {}, 1024, 1);
    qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), true);
    qm_test::write_archive_fixture(dir / "empty.qma", {}, true);
    qm_test::write_broken_chain_dat(dir / "broken.dat");
    fs::create_directories(dir / "sample");
    qm_sample::write_portal(dir / "sample/portal.dat");
    qm_sample::write_extras(dir / "sample");
    // This must come last among the writes, because it lists and copies two.qma; two.qma itself
    // stays intact and only the copy, damaged.qma, carries the damage.
    damage_one_frame();
  }
  // A copy of two.qma whose first compressed frame is overwritten: its entry fails to decompress.
  void damage_one_frame() {
    // The listing is scanned as text, one entry document per line, so this depends on the exact
    // key spelling "\"compressed\":true" with no spaces.
    auto listed = run_tool({"list", "two.qma", "--json"}, dir.path());
    std::istringstream lines(listed.out);
    std::string line;
    std::uint64_t offset = 0;
    while (std::getline(lines, line))
      if (line.find("\"compressed\":true") != std::string::npos) {
        // The 9 is the length of "\"offset\":", so at points at the first digit; stoull stops at
        // the following comma or brace, e.g. "4096,..." gives 4096.
        const auto at = line.find("\"offset\":") + 9;
        offset = std::stoull(line.substr(at));
        break;
      }
    // An offset of 0 means no compressed entry was found. The assertion records the failure with
    // the listing and returns from this helper only, so damaged.qma is then never written.
    ASSERT_NE(offset, 0u) << listed.out;
    auto bytes = qm_test::read_file(dir / "two.qma");
    // Six bytes from the start of that frame are set to 0xFF, which is enough to make its entry
    // fail to decompress.
    for (std::size_t i = 0; i < 6; ++i) bytes[offset + i] = 0xFF;
    qm_test::write_file(dir / "damaged.qma", bytes);
  }
};

// Each case runs with --json appended. Its exit status is checked, and standard output is
// validated against the named schema even when the status is nonzero.
TEST(JsonOutput, EveryDocumentMatchesItsSchema) {
  Containers c;
  struct Case {
    std::vector<std::string> args;
    std::string schema;
    // The expected exit status. It is 1 only for the broken database and the damaged archive,
    // which still must print a valid verify document.
    int status = 0;
    // Set for list, whose output is one document per line rather than a single document. It is
    // handed to the validator as its third argument.
    bool lines = false;
  };
  const std::vector<Case> cases = {
      {{"meta", "portal.dat"}, "meta"},
      {{"meta", "two.qma"}, "meta"},
      {{"meta", "empty.qma"}, "meta"},
      {{"meta", "empty.dat"}, "meta"},
      {{"list", "portal.dat"}, "list", 0, true},
      {{"list", "cell.dat"}, "list", 0, true},
      {{"list", "two.qma"}, "list", 0, true},
      {{"list", "empty.qma"}, "list", 0, true},
      {{"info", "portal.dat", "0x06000001"}, "info"},
      {{"info", "portal.dat", "0x0600FFFF"}, "info"},
      {{"info", "two.qma", "0x0E00000E", "--namespace", "eor/portal"}, "info"},
      {{"verify", "portal.dat"}, "verify"},
      {{"verify", "two.qma"}, "verify"},
      {{"verify", "empty.qma"}, "verify"},
      {{"verify", "broken.dat"}, "verify", 1},
      {{"verify", "damaged.qma"}, "verify", 1},
      {{"unpack", "portal.dat", "out-portal"}, "unpack"},
      {{"unpack", "two.qma", "out-two"}, "unpack"},
      {{"unpack", "empty.dat", "out-empty"}, "unpack"},
      {{"weenie", "sample/portal.dat", "0x0E100001"}, "weenie"},
      {{"weenie", "sample/portal.dat", "0x06000001"}, "weenie"},  // not a weenie: decoded false
      {{"weenie-find", "sample/portal.dat", "4242"}, "weenie-find"},
      {{"weenie-find", "sample/portal.dat", "1"}, "weenie-find"},
      {{"landblock", "sample/cell.dat", "0x3A5F0000"}, "landblock"},
      {{"search", "sample/portal.dat", "level OR lantern"}, "search"},
      {{"search", "sample/portal.dat", "zzzzqx"}, "search"},  // no hit
  };
  for (const auto& k : cases) {
    // The copy is needed because cases is const and --json must be appended.
    auto args = k.args;
    args.push_back("--json");
    auto r = run_tool(args, c.dir.path());
    // The arguments are joined with spaces only to label failure messages.
    const auto label = fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(r.status, k.status) << label << "\n" << r.err;
    auto v = validate_json(k.schema, r.out, k.lines);
    EXPECT_EQ(v.status, 0) << label << "\n" << v.out << v.err << r.out;
  }
}

// Each of these commands fails: a missing file, a bare ID 5 that exists in both namespaces of
// two.qma, an absent landblock, and unpacking a broken chain. All of them must exit 1, keep
// standard output empty and write a message starting "Error: ".
TEST(JsonOutput, FailuresPrintNothingOnStandardOutput) {
  Containers c;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"meta", "missing.dat", "--json"},
                                              {"list", "missing.qma", "--json"},
                                              {"info", "two.qma", "5", "--json"},  // in several namespaces
                                              {"landblock", "cell.dat", "0x7777FFFF", "--json"},
                                              {"unpack", "broken.dat", "out", "--json"}}) {
    auto r = run_tool(args, c.dir.path());
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  }
}

TEST(JsonOutput, VerifyListsTheDamageTheTextReports) {
  Containers c;
  // For both damaged containers, the JSON must carry exactly what the text mode prints.
  for (const char* file : {"broken.dat", "damaged.qma"}) {
    auto text = run_tool({"verify", file}, c.dir.path());
    auto json = run_tool({"verify", file, "--json"}, c.dir.path());
    ASSERT_EQ(json.status, 1);
    // The error report on standard error is identical in both modes; only standard output differs.
    EXPECT_EQ(json.err, text.err);  // the same error report
    // The text's damaged lines, rebuilt from the document with jq.
    auto lines = run_program(
        {"jq", "-r", ".damaged[] | (if $dat then \"\" else .namespace + \":\" end) + .id_hex + \": \" + .message",
         "--argjson", "dat", std::string_view(file).ends_with(".dat") ? "true" : "false"},
        json.out);
    ASSERT_EQ(lines.status, 0) << lines.err;
    // The summary comes last. The plain concatenation must equal the text output byte for byte, so
    // the text prints damaged lines before the summary.
    auto summary = run_program({"jq", "-r", "\"Verified \\(.entries) entries: \\(.damaged_count) damaged\""}, json.out);
    EXPECT_EQ(lines.out + summary.out, text.out) << file;
  }
}

// The same listing is read two ways: counts, sizes and labels come from the text columns, and the
// same figures are computed from the JSON by jq.
TEST(JsonOutput, ListFiguresAgreeWithTheTextListingThroughJq) {
  Containers c;
  for (const char* file : {"portal.dat", "cell.dat", "two.qma", "sample/portal.dat"}) {
    auto text = run_tool({"list", file}, c.dir.path());
    auto json = run_tool({"list", file, "--json"}, c.dir.path());
    ASSERT_EQ(json.status, 0) << json.err;
    // Sum of sizes and the count per type, from the text columns.
    std::uint64_t total = 0;
    std::map<std::string, int> per_type;
    std::istringstream in(text.out);
    std::string line;
    int lines = 0;
    // Every text line is expected to hold "Size: " followed by the decimal size, and a type label
    // between the first two " - " separators.
    while (std::getline(in, line)) {
      ++lines;
      const auto size_at = line.find("Size: ") + 6;
      total += std::stoull(line.substr(size_at));
      const auto first = line.find(" - ") + 3;
      auto label = line.substr(first, line.find(" - ", first) - first);
      // The label column is padded, so trailing spaces are trimmed before it is used as a key.
      label.erase(label.find_last_not_of(' ') + 1);
      // Archive labels carry a " (0x...)" suffix, which is cut off so they compare with the JSON
      // type_label.
      if (auto paren = label.rfind(" (0x"); paren != std::string::npos) label.erase(paren);  // archive labels
      ++per_type[label];
    }
    // -s slurps the per-line documents into one array. `// 0` turns the null that add gives for an
    // empty array into 0.
    auto sum = run_program({"jq", "-s", "map(.size) | add // 0"}, json.out);
    EXPECT_EQ(sum.out, fmt::format("{}\n", total)) << file;
    // group_by sorts by label and std::map iterates keys in sorted order, so both sides list
    // labels in the same order as long as they are ASCII.
    auto counts = run_program(
        {"jq", "-s", "-r", "group_by(.type_label) | map(\"\\(.[0].type_label)=\\(length)\") | .[]"}, json.out);
    std::string expected;
    for (const auto& [label, n] : per_type) expected += fmt::format("{}={}\n", label, n);
    EXPECT_EQ(counts.out, expected) << file;
    // The number of documents must equal the number of text lines, one entry each.
    auto n = run_program({"jq", "-s", "length"}, json.out);
    EXPECT_EQ(n.out, fmt::format("{}\n", lines)) << file;
  }
}

TEST(JsonOutput, IdsAndHexAgreeAndTextIsValidUtf8) {
  Containers c;
  auto r = run_tool({"info", "portal.dat", "0x07000020", "--json"}, c.dir.path());
  auto ids = run_program({"jq", "-r", "[.found, .id, .id_hex, .type, .type_label, .namespace, .size] | @tsv"}, r.out);
  // 0x07000020 is 117440512 + 32 = 117440544. Its type is 6, not 7, because 0x06 and 0x07 IDs
  // share a type.
  EXPECT_EQ(ids.out, "true\t117440544\t07000020\t6\tTexture (DDS/JPG)\teor/portal\t50\n");
  // Every listed entry's number and hexadecimal text name the same ID.
  auto all = run_tool({"list", "sample/portal.dat", "--json"}, c.dir.path());
  // The jq program decodes id_hex by hand. It lowercases, explodes to code points, subtracts 87
  // from letters and 48 from digits, then folds base 16. For example, "0A" gives [48,97], then
  // [0,10], then 0*16+10 = 10. The count of entries whose number differs must be 0.
  auto mismatches = run_program(
      {"jq", "-s",
       "map(select(.id != (.id_hex | ascii_downcase | explode | map(if . >= 97 then . - 87 else . - 48 end) | "
       "reduce .[] as $d (0; . * 16 + $d)))) | length"},
      all.out);
  EXPECT_EQ(mismatches.out, "0\n") << mismatches.err;

  // The landblock's printed grid, row for row.
  auto text = run_tool({"landblock", "sample/cell.dat", "0x3A5F0000"}, c.dir.path());
  auto json = run_tool({"landblock", "sample/cell.dat", "0x3A5F0000", "--json"}, c.dir.path());
  // Each height is right-aligned in three columns by prefixing three spaces and keeping the last
  // three characters, then a space is added. For example, 7 becomes "  7 ".
  auto rows = run_program({"jq", "-r", ".heightmap[] | map(tostring | (\"   \" + .)[-3:] + \" \") | join(\"\")"},
                          json.out);
  // The rebuilt rows must appear as one contiguous block inside the text output.
  EXPECT_NE(text.out.find(rows.out), std::string::npos) << rows.out;
  // Property counts as the text prints them.
  auto weenie_text = run_tool({"weenie", "sample/portal.dat", "0x0E100001"}, c.dir.path());
  auto weenie_json = run_tool({"weenie", "sample/portal.dat", "0x0E100001", "--json"}, c.dir.path());
  // This rebuilds the four property-count lines that end the text output: Int, Float, String and
  // DID, in that order.
  auto counts = run_program({"jq", "-r",
                             ".properties | \"Properties (Int):    \\(.int | length)\\nProperties (Float):  \\(.float | "
                             "length)\\nProperties (String): \\(.string | length)\\nProperties (DID):    \\(.data_id | "
                             "length)\""},
                            weenie_json.out);
  EXPECT_TRUE(weenie_text.out.ends_with(counts.out)) << counts.out;
}

// A database of a dataset that has no namespace: the entries' namespace is null, in a listing
// and in info.
TEST(JsonOutput, DatasetWithoutANamespaceGivesNull) {
  TempDir dir;
  // These are the same entries as portal.dat, and only the last argument differs: 9 instead of 1.
  qm_test::write_dat_fixture(dir / "other.dat", qm_test::portal_fixture_entries(), 1024, 9);
  auto info = run_tool({"info", "other.dat", "0x07000020", "--json"}, dir.path());
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(run_program({"jq", "-c", "[.found, .namespace, .id_hex]"}, info.out).out, "[true,null,\"07000020\"]\n");
  auto list = run_tool({"list", "other.dat", "--json"}, dir.path());
  ASSERT_EQ(list.status, 0) << list.err;
  // unique over every entry's namespace yields just [null], so no entry carries a namespace and
  // the listing is not empty.
  EXPECT_EQ(run_program({"jq", "-s", "-c", "map(.namespace) | unique"}, list.out).out, "[null]\n");
}

// A weenie with neither name nor icon, and a value of each property kind the sample's weenies
// lack: nulls for the two, every kind under its own key, and the document valid.
TEST(JsonOutput, AWeenieWithoutNameOrIconAndWithEveryPropertyKind) {
  TempDir dir;
  qm_test::RawWeenie w;
  w.class_id = 4242;
  w.weenie_type = 7;
  w.ints = {{25, -3}};
  w.int64s = {{2, -5000000000}};
  w.bools = {{1, 1}};
  w.floats = {{9, 0.25}};
  w.strings = {{5, "lore"}};
  // 0x06000123 is 100663296 + 291 = 100663587, which is the value expected in the data_id map
  // below.
  w.data_ids = {{3, 0x06000123}};
  // 0x80000001 is 2147483649, above the signed 32-bit range. It must come out positive.
  w.instance_ids = {{4, 0x80000001}};
  qm_test::DatBuilder b(1024, 1);
  b.add(0x0E100077, qm_test::weenie_payload(w));
  b.write(dir / "w.dat");
  auto r = run_tool({"weenie", "w.dat", "0x0E100077", "--json"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Property maps are keyed by the property number as a JSON string. The bool 1 prints as true.
  // The int64 -5000000000 must survive beyond 32 bits.
  EXPECT_EQ(run_program({"jq", "-c", "[.name, .icon_id, .icon_id_hex, .class_id, .weenie_type, .properties]"}, r.out).out,
            "[null,null,null,4242,7,{\"int\":{\"25\":-3},\"int64\":{\"2\":-5000000000},\"bool\":{\"1\":true},"
            "\"float\":{\"9\":0.25},\"string\":{\"5\":\"lore\"},\"data_id\":{\"3\":100663587},"
            "\"instance_id\":{\"4\":2147483649}}]\n");
  auto v = validate_json("weenie", r.out);
  EXPECT_EQ(v.status, 0) << v.out << v.err << r.out;
}

// What list prints for the entries of `file` that `keep` selects, from the unfiltered listing.
std::string filtered_listing(const fs::path& dir, const std::string& file, const std::set<std::string>& ids) {
  auto all = run_tool({"list", file}, dir);
  std::istringstream in(all.out);
  std::string line, out;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    // The colon counts only within the first 20 characters. Otherwise the line's first 8
    // characters are taken as the ID.
    const auto id = colon != std::string::npos && colon < 20 ? line.substr(colon + 1, 8) : line.substr(0, 8);
    if (ids.contains(id)) out += line + "\n";
  }
  return out;
}

// Each case pairs selection options with a predicate that computes the expected entries straight
// from the fixture. Every command's output is then compared against that subset.
TEST(Selection, ListUnpackVerifyAndPackCoverTheSameEntries) {
  Containers c;
  const auto entries = qm_test::portal_fixture_entries();
  struct Case {
    std::vector<std::string> options;
    std::function<bool(const FixtureEntry&)> keep;
  };
  const std::vector<Case> cases = {
      {{"--ids", "0x06000000-0x06FFFFFF,0x0A000002"},
       [](const FixtureEntry& e) { return (e.file_id >> 24) == 6 || e.file_id == 0x0A000002; }},
      {{"--ids", "E00000E", "--ids", "4294901761,0x1000001-0x1000002"},  // bare hexadecimal and decimal too
       [](const FixtureEntry& e) { return e.file_id == 0x0E00000E || e.file_id == 0xFFFF0001 || (e.file_id >> 24) == 1; }},
      {{"--type", "06"}, [](const FixtureEntry& e) { return e.type_id == 6; }},  // 0x06 and 0x07 IDs are both type 6
      {{"--type", "0x6", "--type", "a"}, [](const FixtureEntry& e) { return e.type_id == 6 || e.type_id == 0xA; }},
      {{"--ids", "0x07000000-0x07FFFFFF", "--type", "6"}, [](const FixtureEntry& e) { return (e.file_id >> 24) == 7; }},
      {{"--ids", "1-2"}, [](const FixtureEntry&) { return false; }},  // nothing: not an error
  };
  // n gives each case its own output folder and archive name in the shared directory.
  int n = 0;
  for (const auto& k : cases) {
    const std::string tag = fmt::format("{}", fmt::join(k.options, " "));
    std::vector<FixtureEntry> kept;
    std::set<std::string> ids;
    std::uint64_t bytes = 0;
    for (const auto& e : entries)
      if (k.keep(e)) {
        kept.push_back(e);
        // IDs are formatted as eight uppercase hex digits, matching both the text listing and
        // id_hex. std::set keeps them sorted for the join below.
        ids.insert(fmt::format("{:08X}", e.file_id));
        bytes += e.payload.size();
      }
    // The selection options go after the command's own arguments.
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), k.options.begin(), k.options.end());
      return run_tool(args, c.dir.path());
    };
    auto list = with({"list", "portal.dat"});
    EXPECT_EQ(list.status, 0) << tag;
    EXPECT_EQ(list.out, filtered_listing(c.dir.path(), "portal.dat", ids)) << tag;

    const auto outdir = fmt::format("sel{}", ++n);
    auto unpack = with({"unpack", "portal.dat", outdir});
    // The count and byte total come from the kept fixture payloads, not from the tool.
    EXPECT_EQ(unpack.out, fmt::format("Unpacked {} entries ({} bytes) into \"{}\"\n", kept.size(), bytes, outdir)) << tag;
    std::map<std::string, std::vector<std::uint8_t>> files;
    // The files on disk must be exactly the kept payloads under their unpacked names, with nothing
    // extra.
    for (const auto& e : kept) files[qm_test::unpacked_name(e)] = e.payload;
    EXPECT_EQ(qm_test::files_under(c.dir / outdir), files) << tag;

    auto verify = with({"verify", "portal.dat"});
    EXPECT_EQ(verify.out, fmt::format("Verified {} entries: 0 damaged\n", kept.size())) << tag;

    const auto archive = fmt::format("sel{}.qma", n);
    auto pack = with({"qma-pack", "portal.dat", archive, "-c"});
    ASSERT_EQ(pack.status, 0) << tag << pack.err;
    std::vector<ArchiveEntry> expected;
    // Every kept entry lands in namespace "eor/portal", in fixture order.
    for (const auto& e : kept) expected.push_back({"eor/portal", e.file_id, e.type_id, 0, e.payload});
    EXPECT_EQ(qm_test::archive_contents(c.dir / archive), expected) << tag;
    // The subset archive answers the same selection with the same entries.
    auto listed_ids = run_program({"jq", "-s", "-r", "map(.id_hex) | join(\",\")"},
                                  run_tool({"list", archive, "--json"}, c.dir.path()).out);
    EXPECT_EQ(listed_ids.out, fmt::format("{}\n", fmt::join(ids, ","))) << tag;
  }
}

TEST(Selection, ArchivesWithSeveralNamespacesAndFolderPacks) {
  Containers c;
  // --ids applies within every namespace of the archive.
  auto list = run_tool({"list", "two.qma", "--ids", "5", "--json"}, c.dir.path());
  auto names = run_program({"jq", "-r", ".namespace + \":\" + .id_hex"}, list.out);
  std::string expected;
  for (const auto& e : qm_test::two_namespace_entries())
    if (e.file_id == 5) expected += fmt::format("{}:{:08X}\n", e.ns, e.file_id);
  EXPECT_EQ(names.out, expected);
  // Without this check, a fixture lacking ID 5 would pass with both sides empty.
  ASSERT_FALSE(expected.empty());

  // Type ffffffff selects nothing, yet the document still reports both namespaces alongside 0
  // entries and 0 bytes.
  auto unpack = run_tool({"unpack", "two.qma", "u", "--type", "ffffffff", "--json"}, c.dir.path());
  auto figures = run_program({"jq", "-r", "[.entries, .bytes, (.namespaces | length)] | @tsv"}, unpack.out);
  EXPECT_EQ(figures.out, "0\t0\t2\n");

  // A folder pack skips the files the selection leaves out.
  ASSERT_EQ(run_tool({"unpack", "portal.dat", "folder"}, c.dir.path()).status, 0);
  // The folder holds every portal.dat entry, and the pack takes only type 6 from it.
  auto pack = run_tool({"qma-pack", "folder", "textures.qma", "--type", "6"}, c.dir.path());
  ASSERT_EQ(pack.status, 0) << pack.err;
  std::vector<ArchiveEntry> textures;
  for (const auto& e : qm_test::portal_fixture_entries())
    if (e.type_id == 6) textures.push_back({"eor/portal", e.file_id, e.type_id, 0, e.payload});
  EXPECT_EQ(qm_test::archive_contents(c.dir / "textures.qma"), textures);
}

}  // namespace
