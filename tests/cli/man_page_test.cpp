// The man page against the built tool's help: every subcommand has its section naming each option,
// argument and accepted value the help shows, so a new option fails here until it is documented.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "cli_help.hpp"
#include "run_program.hpp"
#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kPage = fs::path(QM_SOURCE_DIR) / "apps/dat-tool/man/dat-tool.1";

// A line of roff as the reader sees its words: request name, fonts, quotes and escapes removed.
std::string plain(std::string line) {
  if (line.starts_with(".")) {
    const auto space = line.find(' ');
    line = space == std::string::npos ? "" : line.substr(space + 1);
  }
  static const std::regex escapes(R"(\\f[BIRP]|\\\(lq|\\\(rq|\\&|")");
  line = std::regex_replace(line, escapes, " ");
  return std::regex_replace(line, std::regex(R"(\\-)"), "-");
}

std::set<std::string> words_of(const std::string& text) {
  static const std::regex word("[A-Za-z0-9_-]+");
  std::set<std::string> words;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it)
    words.insert(it->str());
  return words;
}

struct Subsection {
  std::set<std::string> heading, body;  // words
};

struct Page {
  std::string title_line;                                 // the .TH request
  std::map<std::string, std::set<std::string>> sections;  // .SH heading -> words of its text
  std::map<std::string, Subsection> subcommands;          // first word of a .SS heading under SUBCOMMANDS
};

Page read_page() {
  std::ifstream in(kPage);
  if (!in) throw std::runtime_error("cannot read " + kPage.string());
  Page page;
  std::set<std::string>* words = nullptr;
  std::string section, line;
  while (std::getline(in, line)) {
    if (line.starts_with(".\\\"")) continue;
    if (line.starts_with(".TH ")) page.title_line = line;
    const std::string text = plain(line);
    if (line.starts_with(".SH ")) {
      section = std::regex_replace(text, std::regex("^ +| +$"), "");
      words = &page.sections[section];
      words->merge(words_of(text));
    } else if (line.starts_with(".SS ") && section == "SUBCOMMANDS") {
      // The command is the heading's leading lower-case words ("store add"); its arguments follow.
      std::smatch command;
      std::regex_search(text, command, std::regex("^ *([a-z][a-z0-9-]*( +[a-z][a-z0-9-]*)*)"));
      auto& sub = page.subcommands[std::regex_replace(command[1].str(), std::regex(" +"), " ")];
      sub.heading = words_of(text);
      words = &sub.body;
    } else if (words) {
      words->merge(words_of(text));
    }
  }
  return page;
}

bool is_help_flag(const qm_test::HelpOption& o) { return o.names == std::vector<std::string>{"-h", "--help"}; }

TEST(ManPage, HasASectionForEverySubcommandNamingItsOptionsArgumentsAndValues) {
  const auto page = read_page();
  const auto paths = qm_test::command_paths();
  ASSERT_FALSE(paths.empty());
  for (const auto& sub : paths) {
    const auto section = page.subcommands.find(sub);
    if (section == page.subcommands.end()) {
      ADD_FAILURE() << "no section for subcommand " << sub;
      continue;
    }
    const auto& [heading, body] = section->second;
    const auto help = qm_test::tool_help(sub);
    // Arguments may be named in the synopsis heading; options and their values are described below it.
    for (const auto& positional : help.positionals)
      EXPECT_TRUE(heading.contains(positional) || body.contains(positional)) << sub << " section lacks " << positional;
    for (const auto& option : help.options) {
      if (is_help_flag(option)) continue;  // said once for all subcommands
      for (const auto& words : {option.names, option.choices})
        for (const auto& word : words) EXPECT_TRUE(body.contains(word)) << sub << " section does not describe " << word;
    }
  }
  for (const auto& [name, subsection] : page.subcommands) {
#ifndef QM_HAVE_MOUNT
    if (name == "mount") continue;  // a build without libfuse 3 lacks it
#endif
    EXPECT_NE(std::ranges::find(paths, name), paths.end()) << "section for a subcommand the tool does not have: " << name;
  }
}

TEST(ManPage, NamesTheToolsOwnOptionsAndItsVersion) {
  const auto page = read_page();
  const auto& options = page.sections.at("OPTIONS");
  for (const auto& option : qm_test::tool_help().options)
    for (const auto& name : option.names) EXPECT_TRUE(options.contains(name)) << name;
  // Every subcommand's -h, --help is said once, above the subcommands.
  for (const char* name : {"-h", "--help"}) EXPECT_TRUE(page.sections.at("SUBCOMMANDS").contains(name)) << name;

  auto version = qm_test::run_tool({"--version"});
  ASSERT_EQ(version.status, 0);
  ASSERT_TRUE(version.out.ends_with("\n"));
  version.out.pop_back();
  EXPECT_NE(page.title_line.find('"' + version.out + '"'), std::string::npos) << page.title_line;
  for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "FILES", "DAMAGED FILES", "EXAMPLES"})
    EXPECT_TRUE(page.sections.contains(heading)) << heading;
}

TEST(ManPage, FormatsWithoutWarnings) {
  // groff with every warning, and man as lintian runs it; in a locale every system has, so that
  // only the page can cause a message.
  const std::vector<std::vector<std::string>> formatters = {
      {"groff", "-man", "-ww", "-z", kPage.string()},
      {"man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", kPage.string()},
  };
  for (const auto& formatter : formatters) {
    ASSERT_TRUE(qm_test::have_program(formatter[0])) << formatter[0] << " is not installed";
    std::vector<std::string> argv = {"env", "LC_ALL=C.UTF-8"};
    argv.insert(argv.end(), formatter.begin(), formatter.end());
    const auto run = qm_test::run_program(argv);
    EXPECT_EQ(run.status, 0) << formatter[0];
    EXPECT_EQ(run.err, "") << formatter[0];
  }
}

}  // namespace
