// The command-line table: every subcommand the help lists parses each option it documents into its
// own arguments, and options left out keep their defaults.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "cli.hpp"
#include "cli_help.hpp"
#include "quillmere_dat/pipeline.hpp"

namespace {

using namespace dat_tool;

// One row of the table: the words after the program name, and a check run on whatever Commands
// alternative they parse into.
struct Case {
  std::vector<std::string> args;  // after "dat-tool"
  std::function<void(const Commands&)> check;
};

// Prepends the program name as argv[0]; the pointers in argv point into the local args copy, which
// stays alive until parse_cli returns.
ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "dat-tool");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return parse_cli(static_cast<int>(argv.size()), argv.data());
}

// A check of the arguments of subcommand `Args`; any other subcommand fails it.
template <class Args>
std::function<void(const Commands&)> as(std::function<void(const Args&)> check) {
  // Wraps a typed check so every row fits one std::function<void(const Commands&)>; std::get_if
  // gives null when the variant holds another alternative, and the failure then names that
  // alternative's index instead of dereferencing it.
  return [check](const Commands& command) {
    if (const auto* args = std::get_if<Args>(&command)) check(*args);
    else ADD_FAILURE() << "parsed as the arguments of another subcommand (alternative " << command.index() << ")";
  };
}

// The selection cases give "--ids 1-3,9 --ids 0x20 --type 6": these probes tell what it kept.
const std::vector<std::string> kSelection = {"--ids", "1-3,9", "--ids", "0x20", "--type", "6"};
// Probes seven IDs against types 6 and 7 and lists each pair the selection keeps, the ID in
// uppercase hex and the type in decimal; for kSelection this yields kPicked.
std::string picks(const quillmere_dat::EntrySelection& select) {
  std::string out;
  for (std::uint32_t id : {0u, 1u, 2u, 3u, 4u, 9u, 0x20u})
    for (std::uint32_t type : {6u, 7u})
      if (select.matches(id, type)) out += fmt::format("{:X}/{} ", id, type);
  return out;
}
// For kSelection: the two --ids add up, the range 1-3 includes both ends, 0x20 prints as 20, and
// 0, 4 and every type-7 pair are left out.
constexpr const char* kPicked = "1/6 2/6 3/6 9/6 20/6 ";

// Appends kSelection after the subcommand's own words, so the selection options come last on the
// line.
std::vector<std::string> with_selection(std::vector<std::string> args) {
  args.insert(args.end(), kSelection.begin(), kSelection.end());
  return args;
}

// The options unpack, verify, hash and diff have in common, and what they parse into.
std::vector<std::string> with_common(const std::vector<std::string>& args) {
  // Adds kSelection plus a namespace, --json and two jobs; expect_common checks that all four land
  // in the parsed arguments.
  auto out = with_selection(args);
  out.insert(out.end(), {"--namespace", "n", "--json", "-j", "2"});
  return out;
}
// An abbreviated function template: it compiles for any argument type with ns, json, select and
// jobs members, which is what lets unpack, verify, hash and diff share it.
void expect_common(const auto& a) {
  EXPECT_EQ(a.ns, "n");
  EXPECT_TRUE(a.json);
  EXPECT_EQ(picks(a.select), kPicked);
  EXPECT_EQ(a.jobs, 2u);
}

// An empty optional; comparing ns with it checks that no namespace was given.
const std::optional<std::string> kNoNamespace;

std::vector<Case> cases() {
  // The jobs value a row expects when neither -j nor --jobs is given, computed the same way the
  // parser's default is.
  const unsigned all_cpus = quillmere_dat::default_jobs();
  return {
      {{"meta", "p.dat", "--json"}, as<MetaArgs>([](const MetaArgs& a) {
         EXPECT_EQ(a.path, "p.dat");
         EXPECT_TRUE(a.json);
       })},
      {{"meta", "p.dat"}, as<MetaArgs>([](const MetaArgs& a) { EXPECT_FALSE(a.json); })},
      {with_selection({"list", "p.dat", "--json"}), as<ListArgs>([](const ListArgs& a) {
         EXPECT_EQ(a.path, "p.dat");
         EXPECT_TRUE(a.json);
         EXPECT_EQ(picks(a.select), kPicked);
       })},
      {{"list", "p.dat"}, as<ListArgs>([](const ListArgs& a) {
         EXPECT_FALSE(a.json);
         EXPECT_TRUE(a.select.selects_all());
       })},
      {{"info", "p.dat", "0x10", "--namespace", "eor/cell", "--json"}, as<InfoArgs>([](const InfoArgs& a) {
         EXPECT_EQ(a.path, "p.dat");
         EXPECT_EQ(a.id, "0x10");
         EXPECT_EQ(a.ns, "eor/cell");
         EXPECT_TRUE(a.json);
       })},
      {{"info", "p.dat", "7"}, as<InfoArgs>([](const InfoArgs& a) {
         EXPECT_EQ(a.ns, kNoNamespace);
         EXPECT_FALSE(a.json);
       })},
      {{"export", "p.dat", "7", "--namespace", "n", "-o", "e.bin"}, as<ExportArgs>([](const ExportArgs& a) {
         EXPECT_EQ(a.path, "p.dat");
         EXPECT_EQ(a.id, "7");
         EXPECT_EQ(a.ns, "n");
         EXPECT_EQ(a.output, "e.bin");
       })},
      {{"export", "p.dat", "7", "--output", "e.bin"}, as<ExportArgs>([](const ExportArgs& a) {
         EXPECT_EQ(a.output, "e.bin");
         EXPECT_EQ(a.ns, kNoNamespace);
       })},
      {{"export", "p.dat", "7"}, as<ExportArgs>([](const ExportArgs& a) { EXPECT_EQ(a.output, std::nullopt); })},
      {{"spell-export", "p.dat", "--namespace", "n", "--schools", "war,void", "--schools", "life", "--categories",
        "007,12", "--fields", "name,base-mana", "--fields", "name", "--preset", "minimal", "-o", "s.json"},
       as<SpellExportArgs>([](const SpellExportArgs& a) {
         EXPECT_EQ(a.path, "p.dat");
         EXPECT_EQ(a.ns, "n");
         // --schools given twice: the comma list is split and both occurrences join in order, war,
         // void, then life.
         EXPECT_EQ(a.schools, (std::vector<std::string>{"war", "void", "life"}));
         // Leading zeros drop: 007 parses as 7.
         EXPECT_EQ(a.categories, (std::vector<std::uint32_t>{7, 12}));
         // Fields are kept as given, duplicates too: name appears twice.
         EXPECT_EQ(a.fields, (std::vector<std::string>{"name", "base-mana", "name"}));
         EXPECT_EQ(a.preset, "minimal");
         EXPECT_EQ(a.output, "s.json");
       })},
      {{"spell-export", "p.dat", "--categories", "4294967295"}, as<SpellExportArgs>([](const SpellExportArgs& a) {
         // 4294967295 is the largest std::uint32_t and still parses as a category.
         EXPECT_EQ(a.categories, std::vector<std::uint32_t>{4294967295u});
         EXPECT_TRUE(a.schools.empty());
         EXPECT_TRUE(a.fields.empty());
         // Without --preset the preset is base, and schools, fields and output stay empty.
         EXPECT_EQ(a.preset, "base");
         EXPECT_EQ(a.output, std::nullopt);
       })},
      {{"extract", "p.dat", "7", "--namespace", "n", "--output", "x"}, as<ExtractArgs>([](const ExtractArgs& a) {
         EXPECT_EQ(a.path, "p.dat");
         EXPECT_EQ(a.id, "7");
         EXPECT_EQ(a.ns, "n");
         EXPECT_EQ(a.output, "x");
       })},
      {{"weenie", "p.dat", "7", "--namespace", "n", "--json"}, as<WeenieArgs>([](const WeenieArgs& a) {
         EXPECT_EQ(a.path, "p.dat");
         EXPECT_EQ(a.id, "7");
         EXPECT_EQ(a.ns, "n");
         EXPECT_TRUE(a.json);
       })},
      {{"weenie-find", "p.dat", "1234", "--json"}, as<WeenieFindArgs>([](const WeenieFindArgs& a) {
         EXPECT_EQ(a.path, "p.dat");
         EXPECT_EQ(a.wcid, "1234");
         EXPECT_TRUE(a.json);
       })},
      {{"landblock", "p.dat", "0xA9B4FFFF", "--namespace", "n", "--json", "--png", "h.png", "--scale", "4"},
       as<LandblockArgs>([](const LandblockArgs& a) {
         EXPECT_EQ(a.path, "p.dat");
         EXPECT_EQ(a.id, "0xA9B4FFFF");
         EXPECT_EQ(a.ns, "n");
         EXPECT_TRUE(a.json);
         EXPECT_EQ(a.png, "h.png");
         // --scale parses as the unsigned 4.
         EXPECT_EQ(a.scale, 4u);
       })},
      {{"landblock", "p.dat", "1"}, as<LandblockArgs>([](const LandblockArgs& a) {
         EXPECT_EQ(a.png, std::nullopt);
         // Without --scale a landblock's scale is 16, unlike map's 1 below.
         EXPECT_EQ(a.scale, 16u);
       })},
      {with_selection({"qma-pack", "in", "out.qma", "-c", "-j", "3"}), as<QmaPackArgs>([](const QmaPackArgs& a) {
         // Input and output are positional; -c sets compress and the selection options apply to
         // the pack too.
         EXPECT_EQ(a.input, "in");
         EXPECT_EQ(a.output, "out.qma");
         EXPECT_TRUE(a.compress);
         EXPECT_EQ(picks(a.select), kPicked);
         EXPECT_EQ(a.jobs, 3u);
       })},
      {{"qma-pack", "in", "out.qma", "--compress", "--jobs", "2"},
       as<QmaPackArgs>([](const QmaPackArgs& a) { EXPECT_EQ(a.jobs, 2u); })},
      {{"qma-pack", "in", "out.qma"}, as<QmaPackArgs>([all_cpus](const QmaPackArgs& a) {
         EXPECT_FALSE(a.compress);
         EXPECT_TRUE(a.select.selects_all());
         // Left out, jobs is default_jobs(); verify, map, sql, serve and store add keep the same
         // default below.
         EXPECT_EQ(a.jobs, all_cpus);
       })},
      {with_common({"unpack", "p.dat", "out"}), as<UnpackArgs>([](const UnpackArgs& a) {
         EXPECT_EQ(a.path, "p.dat");
         // unpack's positionals are the container path, then the output folder.
         EXPECT_EQ(a.outdir, "out");
         expect_common(a);
       })},
      {with_common({"verify", "p.dat", "--manifest", "m.sha256"}), as<VerifyArgs>([](const VerifyArgs& a) {
         EXPECT_EQ(a.path, "p.dat");
         EXPECT_EQ(a.manifest, "m.sha256");
         expect_common(a);
       })},
      {{"verify", "p.dat"}, as<VerifyArgs>([all_cpus](const VerifyArgs& a) {
         // Without --manifest there is no manifest at all.
         EXPECT_EQ(a.manifest, std::nullopt);
         EXPECT_EQ(a.jobs, all_cpus);
       })},
      {with_common({"hash", "p.dat"}), as<HashArgs>([](const HashArgs& a) {
         EXPECT_EQ(a.path, "p.dat");
         expect_common(a);
       })},
      {with_common({"diff", "old.dat", "new.qma", "--records"}), as<DiffArgs>([](const DiffArgs& a) {
         EXPECT_EQ(a.old_path, "old.dat");
         EXPECT_EQ(a.new_path, "new.qma");
         // --records is a flag; without it records stays false, as the next row shows.
         EXPECT_TRUE(a.records);
         expect_common(a);
       })},
      {{"diff", "old.dat", "new.qma"}, as<DiffArgs>([](const DiffArgs& a) {
         EXPECT_FALSE(a.records);
         EXPECT_FALSE(a.json);
       })},
      {{"map", "cell.dat", "-o", "m.png", "--scale", "3", "--gray", "--namespace", "n", "-j", "2"},
       as<MapArgs>([](const MapArgs& a) {
         EXPECT_EQ(a.path, "cell.dat");
         EXPECT_EQ(a.output, "m.png");
         EXPECT_EQ(a.scale, 3u);
         EXPECT_TRUE(a.gray);
         EXPECT_EQ(a.ns, "n");
         EXPECT_EQ(a.jobs, 2u);
       })},
      {{"map", "cell.dat", "--output", "m.png"}, as<MapArgs>([all_cpus](const MapArgs& a) {
         // map's defaults: scale 1, color rather than gray, all CPUs.
         EXPECT_EQ(a.scale, 1u);
         EXPECT_FALSE(a.gray);
         EXPECT_EQ(a.jobs, all_cpus);
       })},
      {{"sql", "p.dat", "-o", "p.sqlite", "--namespace", "n", "--ids", "1-3", "--type", "6", "-j", "2"},
       as<SqlArgs>([](const SqlArgs& a) {
         EXPECT_EQ(a.path, "p.dat");
         EXPECT_EQ(a.output, "p.sqlite");
         EXPECT_EQ(a.ns, "n");
         // One --ids and one --type here; selects_all() turning false is enough to show they took
         // effect.
         EXPECT_FALSE(a.select.selects_all());
         EXPECT_EQ(a.jobs, 2u);
       })},
      {{"sql", "p.dat", "--output", "q.sqlite"}, as<SqlArgs>([all_cpus](const SqlArgs& a) {
         EXPECT_EQ(a.output, "q.sqlite");
         EXPECT_TRUE(a.select.selects_all());
         EXPECT_EQ(a.jobs, all_cpus);
       })},
      {{"search", "p.sqlite", "frost OR \"heal self\"", "--kind", "spell", "--limit", "5", "--json", "--namespace",
        "n", "-j", "2"},
       as<SearchArgs>([](const SearchArgs& a) {
         EXPECT_EQ(a.path, "p.sqlite");
         // The query is one argument, OR and inner quotes included, and reaches the arguments
         // unchanged.
         EXPECT_EQ(a.query, "frost OR \"heal self\"");
         EXPECT_EQ(a.kind, "spell");
         EXPECT_EQ(a.limit, 5u);
         EXPECT_TRUE(a.json);
         EXPECT_EQ(a.ns, "n");
         EXPECT_EQ(a.jobs, 2u);
       })},
      {{"search", "p.dat", "lantern"}, as<SearchArgs>([](const SearchArgs& a) {
         EXPECT_EQ(a.kind, std::nullopt);
         // Without options search has no kind, a limit of 20 and text output.
         EXPECT_EQ(a.limit, 20u);
         EXPECT_FALSE(a.json);
       })},
      {{"serve", "p.dat", "st@v1", "st", "--port", "0", "--bind", "0.0.0.0", "--open", "-j", "3"},
       as<ServeArgs>([](const ServeArgs& a) {
         // serve takes several positional paths; st@v1 is kept verbatim as a path.
         EXPECT_EQ(a.paths, (std::vector<std::filesystem::path>{"p.dat", "st@v1", "st"}));
         // Port 0 is accepted as a value.
         EXPECT_EQ(a.port, 0u);
         EXPECT_EQ(a.bind, "0.0.0.0");
         EXPECT_TRUE(a.open);
         EXPECT_EQ(a.jobs, 3u);
       })},
      {{"serve", "p.dat"}, as<ServeArgs>([all_cpus](const ServeArgs& a) {
         EXPECT_EQ(a.port, 8642u);
         EXPECT_EQ(a.bind, "127.0.0.1");
         EXPECT_FALSE(a.open);
         EXPECT_EQ(a.jobs, all_cpus);
       })},
      {{"store", "init", "st"}, as<StoreInitArgs>([](const StoreInitArgs& a) { EXPECT_EQ(a.store, "st"); })},
      {{"store", "add", "st", "p.dat", "--label", "v1", "-j", "2"}, as<StoreAddArgs>([](const StoreAddArgs& a) {
         EXPECT_EQ(a.store, "st");
         EXPECT_EQ(a.path, "p.dat");
         EXPECT_EQ(a.label, "v1");
         EXPECT_EQ(a.jobs, 2u);
       })},
      {{"store", "add", "st", "p.dat", "--jobs", "3"}, as<StoreAddArgs>([](const StoreAddArgs& a) {
         // Without --label the label is absent, and --jobs is the long form of -j.
         EXPECT_EQ(a.label, std::nullopt);
         EXPECT_EQ(a.jobs, 3u);
       })},
      {{"store", "add", "st", "p.dat"}, as<StoreAddArgs>([all_cpus](const StoreAddArgs& a) { EXPECT_EQ(a.jobs, all_cpus); })},
      {{"store", "log", "st", "--json"}, as<StoreLogArgs>([](const StoreLogArgs& a) {
         EXPECT_EQ(a.store, "st");
         EXPECT_TRUE(a.json);
       })},
      {{"store", "log", "st"}, as<StoreLogArgs>([](const StoreLogArgs& a) { EXPECT_FALSE(a.json); })},
      {{"store", "history", "st", "0x10", "--namespace", "eor/cell", "--json"},
       as<StoreHistoryArgs>([](const StoreHistoryArgs& a) {
         EXPECT_EQ(a.store, "st");
         EXPECT_EQ(a.id, "0x10");
         EXPECT_EQ(a.ns, "eor/cell");
         EXPECT_TRUE(a.json);
       })},
      {{"store", "history", "st", "7"}, as<StoreHistoryArgs>([](const StoreHistoryArgs& a) {
         EXPECT_EQ(a.ns, kNoNamespace);
         EXPECT_FALSE(a.json);
       })},
      {{"store", "checkout", "st", "v1", "-o", "x.dat"}, as<StoreCheckoutArgs>([](const StoreCheckoutArgs& a) {
         EXPECT_EQ(a.store, "st");
         EXPECT_EQ(a.label, "v1");
         // -o and --output fill the same field, as the next row confirms.
         EXPECT_EQ(a.output, "x.dat");
       })},
      {{"store", "checkout", "st", "v1", "--output", "y.dat"},
       as<StoreCheckoutArgs>([](const StoreCheckoutArgs& a) { EXPECT_EQ(a.output, "y.dat"); })},
      {{"store", "verify", "st", "-j", "2"}, as<StoreVerifyArgs>([](const StoreVerifyArgs& a) {
         EXPECT_EQ(a.store, "st");
         EXPECT_EQ(a.jobs, 2u);
       })},
#ifdef QM_HAVE_MOUNT
      {{"mount", "p.dat", "mnt", "--namespace", "n", "--foreground"}, as<MountArgs>([](const MountArgs& a) {
         // The mount rows exist only when QM_HAVE_MOUNT is defined.
         EXPECT_EQ(a.path, "p.dat");
         EXPECT_EQ(a.mountpoint, "mnt");
         EXPECT_EQ(a.ns, "n");
         EXPECT_TRUE(a.foreground);
       })},
      {{"mount", "p.dat", "mnt"}, as<MountArgs>([](const MountArgs& a) { EXPECT_FALSE(a.foreground); })},
#endif
  };
}

// Every row must parse; ASSERT stops at the first that fails, printing its command line and the
// parser's error, and SCOPED_TRACE tags any failing check with its line.
TEST(CliTable, EverySubcommandParsesItsOptionsIntoItsOwnArguments) {
  for (const auto& c : cases()) {
    const std::string line = fmt::format("{}", fmt::join(c.args, " "));
    const auto outcome = parse(c.args);
    ASSERT_TRUE(outcome.cli) << line << ": " << outcome.err;
    SCOPED_TRACE(line);
    c.check(outcome.cli->command);
  }
}

// Checks the table itself: for every command path the help knows, each documented option must
// appear, under any of its names, in some row for that command.
TEST(CliTable, TheCasesAboveGiveEveryOptionTheHelpDocuments) {
  const auto paths = qm_test::command_paths();
  std::map<std::string, std::set<std::string>> given;  // command -> option names the cases use
  for (const auto& c : cases()) {
    // The command a case runs: the longest command its first words name.
    std::string command;
    for (const auto& path : paths)
      if (path.size() > command.size() && fmt::format("{} ", fmt::join(c.args, " ")).starts_with(path + " "))
        command = path;
    // A row that matches no path lands under the empty name, which no command looks up.
    auto& used = given[command];
    // Any word starting with '-' counts, so short and long spellings both register; no value in
    // these rows starts with '-'.
    for (const auto& word : c.args)
      if (word.starts_with("-")) used.insert(word);
  }
  for (const auto& sub : paths) {
    // help prints and parses into no arguments; store is its subcommands.
    if (sub == "help" || !qm_test::tool_help(sub).subcommands.empty()) continue;
    // A command with no row fails once, and its options are not checked then.
    if (!given.contains(sub)) {
      ADD_FAILURE() << sub << " has no case";
      continue;
    }
    const auto& used = given.at(sub);
    for (const auto& option : qm_test::tool_help(sub).options) {
      // The help option is skipped only when its names are exactly -h then --help.
      if (option.names == std::vector<std::string>{"-h", "--help"}) continue;
      const bool any = std::ranges::any_of(option.names, [&](const auto& name) { return used.contains(name); });
      // The failure names the option by the last of its names.
      EXPECT_TRUE(any) << sub << " " << option.names.back() << " is parsed by no case";
    }
  }
}

// Each list is incomplete or names an unknown store subcommand (add without a path, checkout
// without -o): no command may come out, and the exit code is 2.
TEST(CliTable, StoreNeedsOneOfItsSubcommandsAndHelpNamesThem) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"store"}, {"store", "nope", "st"},
                                               {"store", "add", "st"}, {"store", "checkout", "st", "v1"}}) {
    const auto outcome = parse(args);
    EXPECT_FALSE(outcome.cli) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(outcome.exit_code, 2) << fmt::format("{}", fmt::join(args, " "));
  }
  // help reaches nested subcommands: "help store add" succeeds and documents --label, while an
  // unknown nested name exits 2.
  const auto help = parse({"help", "store", "add"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--label"), std::string::npos) << help.out;
  EXPECT_EQ(parse({"help", "store", "nope"}).exit_code, 2);
}

TEST(CliTable, VersionIsTheProjects) {
  for (const char* flag : {"-V", "--version"}) {
    const auto outcome = parse({flag});
    EXPECT_FALSE(outcome.cli);
    EXPECT_EQ(outcome.exit_code, 0);
    // Literal concatenation: QM_PROJECT_VERSION must expand to a string literal, and the text goes
    // to out with one trailing newline.
    EXPECT_EQ(outcome.out, "quillmere-tools " QM_PROJECT_VERSION "\n");
  }
}

}  // namespace
