// The bash completion, run under bash with bash-completion's helpers as an interactive shell
// would: what it offers at the cursor for a command line.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "cli_help.hpp"
#include "run_program.hpp"
#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;
using Words = std::set<std::string>;

// Resolved against the compile-time QM_SOURCE_DIR, so the script is found whatever directory the
// test runs from.
const fs::path kScript = fs::path(QM_SOURCE_DIR) / "apps/dat-tool/completion/dat-tool.bash";

// Sets COMP_WORDS as bash does (an "=" is a word of its own, as COMP_WORDBREAKS says), calls the
// function `complete -p dat-tool` names, and prints COMPREPLY.
constexpr const char* kDriver = R"(
source /usr/share/bash-completion/bash_completion || exit 3
source "$1" || exit 3
shift
registered=$(complete -p dat-tool) || exit 4
function=${registered##*-F }
function=${function%% *}
COMP_LINE=$1
COMP_POINT=${#COMP_LINE}
shift
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";

// The completions offered at the end of `line` (what follows "dat-tool "), run in `cwd`.
Words complete(const std::string& line, const fs::path& cwd = {}) {
  // Made absolute because the same string becomes COMP_WORDS[0] and the start of COMP_LINE while
  // bash runs in `cwd`, where a relative path could point elsewhere.
  const std::string tool = fs::absolute(qm_test::tool_path()).string();
  // The trailing empty word is the word under the cursor, so a line ending in a space completes an
  // empty current word.
  std::vector<std::string> words = {tool, ""};
  for (char c : line) {
    if (c == ' ') {
      // Runs of spaces open only one new word, the way bash splits them.
      if (!words.back().empty()) words.emplace_back();
    } else if (c == '=') {
      // An "=" becomes a word of its own: "--preset=m" gives "--preset", "=", "m", and "--output="
      // gives "--output", "=", "" with "=" as the previous word.
      if (!words.back().empty()) words.emplace_back();
      words.back() = "=";
      words.emplace_back();
    } else {
      words.back() += c;
    }
  }
  // The "bash" after kDriver becomes $0, so the script path is $1, COMP_LINE is $2 and the split
  // words follow as the rest of the positional arguments.
  std::vector<std::string> argv = {"bash", "-c", kDriver, "bash", kScript.string(), tool + " " + line};
  argv.insert(argv.end(), words.begin(), words.end());
  const auto run = qm_test::run_program(argv, {}, cwd);
  // A non-zero status covers the driver's own exits (3 when sourcing fails, 4 when no completion
  // is registered for dat-tool) as well as bash errors.
  if (run.status != 0) throw std::runtime_error(fmt::format("completion driver failed ({}): {}", run.status, run.err));
  Words offered;
  std::string item;
  // COMPREPLY comes back one item per line; empty lines are dropped and the set discards order and
  // duplicates, so tests compare contents only.
  for (char c : run.out) {
    if (c != '\n') item += c;
    else if (!item.empty()) offered.insert(std::exchange(item, ""));
  }
  return offered;
}

// Every alias of every option counts, so "-o" and "--output" both appear if the help lists both.
Words option_names(const qm_test::CommandHelp& help) {
  Words names;
  for (const auto& option : help.options) names.insert(option.names.begin(), option.names.end());
  return names;
}

// The expected sets come from the tool's own help output, so completion and help must stay in step
// as commands or options change.
TEST(BashCompletion, OffersEverySubcommandOptionAndAcceptedValueTheHelpShows) {
  const auto main_help = qm_test::tool_help();
  ASSERT_FALSE(main_help.subcommands.empty());
  const Words subcommands(main_help.subcommands.begin(), main_help.subcommands.end());
  EXPECT_EQ(complete(""), subcommands);
  EXPECT_EQ(complete("help "), subcommands);
  EXPECT_EQ(complete("-"), option_names(main_help));
  for (const auto& sub : qm_test::command_paths()) {
    const auto help = qm_test::tool_help(sub);
    EXPECT_EQ(complete(sub + " -"), option_names(help)) << sub;
    if (!help.subcommands.empty()) {
      EXPECT_EQ(complete(sub + " "), Words(help.subcommands.begin(), help.subcommands.end())) << sub;
    }
    for (const auto& option : help.options) {
      if (option.choices.empty()) continue;
      const Words choices(option.choices.begin(), option.choices.end());
      for (const auto& name : option.names) {
        // "x" fills a positional slot so the option comes after an argument, where completion must
        // still recognise it.
        EXPECT_EQ(complete(fmt::format("{} x {} ", sub, name)), choices) << sub << " " << name;
        if (name.starts_with("--")) {
          // The "--name=" form is tried only for long options.
          EXPECT_EQ(complete(fmt::format("{} x {}=", sub, name)), choices) << sub << " " << name;
        }
      }
    }
  }
}

// For comma lists the already typed part stays in each reply, so "war,c" completes to
// "war,creature", not "creature".
TEST(BashCompletion, CompletesPrefixesAndCommaSeparatedValues) {
  struct Case {
    std::string line;
    Words offered;
  };
  const std::vector<Case> cases = {
      {"weenie-f", {"weenie-find"}},
      {"help sp", {"spell-export"}},
      {"spell-export p.dat --schools ", {"war", "life", "item", "creature", "void"}},
      {"spell-export p.dat --schools war,c", {"war,creature"}},
      {"spell-export p.dat --preset=m", {"minimal"}},
      {"spell-export p.dat --preset base --fields name,base-r",
       {"name,base-range-constant", "name,base-range-mod"}},
      {"spell-export p.dat --fields ",
       {"name", "description", "school", "category", "bitfield", "base-mana", "base-range-constant",
        "base-range-mod", "power", "raw-components", "mana-mod", "formula-version"}},
      {"spell-export p.dat --pr", {"--preset"}},
      {"qma-pack in out --c", {"--compress"}},
      {"store a", {"add"}},
      {"help store ", {"init", "add", "log", "history", "checkout", "verify"}},
      {"store history s 1 --n", {"--namespace"}},
  };
  for (const auto& c : cases) EXPECT_EQ(complete(c.line), c.offered) << c.line;
}

// Containers are the ".dat" and ".QMA" files plus directories, which shows the extension check
// ignores case; "notes.txt" appears only where any file is accepted.
TEST(BashCompletion, CompletesContainersFoldersAndFilesWhereEachBelongs) {
  qm_test::TempDir dir;
  for (const char* name : {"a.dat", "B.QMA", "notes.txt"}) qm_test::write_file(dir / name, {});
  fs::create_directory(dir / "sub");
  const Words containers = {"a.dat", "B.QMA", "sub"}, everything = {"a.dat", "B.QMA", "notes.txt", "sub"};
  struct Case {
    std::string line;
    Words offered;
  };
  const std::vector<Case> cases = {
      {"meta ", containers},
      {"info --namespace eor/cell ", containers},
      {"info a.dat ", {}},  // an ID
      {"unpack a.dat ", {"sub"}},
      {"export a.dat 1 -o ", everything},
      {"spell-export a.dat --output=", everything},
      {"qma-pack ", containers},
      {"qma-pack sub ", everything},
      {"diff ", containers},
      {"diff a.dat ", containers},
      {"verify a.dat --manifest ", everything},
      {"store init ", {"sub"}},
      {"store add ", {"sub"}},
      {"store add sub ", containers},
      {"store add sub a.dat --label ", {}},
      {"store checkout sub v1 -o ", everything},
      {"store history sub ", {}},
      {"serve ", containers},
      {"serve a.dat ", containers},
      {"serve a.dat --port ", {}},
      {"serve a.dat --bind ", {"127.0.0.1", "::1", "0.0.0.0"}},
  };
  // Runs in the temporary directory so file names complete relative to it.
  for (const auto& c : cases) EXPECT_EQ(complete(c.line, dir.path()), c.offered) << c.line;
}

}  // namespace
