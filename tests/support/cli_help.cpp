/*
 * Runs dat-tool's help through run_tool and parses it into a CommandHelp. A line that starts with
 * a letter and ends with a colon names a section, and each indented entry below it goes to
 * subcommands, positionals or options. tool_help throws on a nonzero exit. command_paths lists
 * each top-level subcommand and its children one level down.
 */
#include "cli_help.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "run_tool.hpp"

namespace qm_test {

namespace {

// Empty pieces are dropped, so ",a,,b," gives {"a","b"} and an empty string gives none.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

std::string lowered(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

CommandHelp parse_help(const std::string& text) {
  CommandHelp help;
  std::string section, line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    // "Options:" becomes section "options"; matching is case-insensitive.
    if (!line.empty() && std::isalpha(static_cast<unsigned char>(line[0])) && line.back() == ':') {
      section = lowered(line.substr(0, line.size() - 1));
      continue;
    }
    // An entry starts two spaces in; its name column ends at the next run of two spaces.
    if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] == ' ') continue;
    const auto name_end = line.find("  ", 2);
    const std::string left = line.substr(2, name_end == std::string::npos ? std::string::npos : name_end - 2);
    const auto space = left.find(' ');
    const std::string names = left.substr(0, space);
    const std::string usage = space == std::string::npos ? "" : left.substr(space + 1);
    // For the entry "  --mode MODE={fast,slow}  desc": names is "--mode", usage is
    // "MODE={fast,slow}", value is "MODE" and choices are {"fast","slow"}.
    const std::string value = usage.substr(0, usage.find_first_of(":= "));
    std::vector<std::string> choices;
    if (auto open = usage.find('{'), close = usage.find('}'); open != std::string::npos && close > open)
      choices = split(usage.substr(open + 1, close - open - 1), ',');

    // Entries under any other section, or before the first header, are skipped.
    if (section == "subcommands") help.subcommands.push_back(names);
    else if (section == "positionals") help.positionals.push_back(value);
    else if (section == "options") help.options.push_back({split(names, ','), value, choices});
  }
  return help;
}

CommandHelp tool_help(const std::string& subcommand) {
  std::vector<std::string> args = {"help"};
  for (auto& word : split(subcommand, ' ')) args.push_back(std::move(word));
  auto run = subcommand.empty() ? run_tool({"--help"}) : run_tool(args);
  if (run.status != 0) throw std::runtime_error("dat-tool help " + subcommand + " failed: " + run.err);
  return parse_help(run.out);
}

std::vector<std::string> command_paths() {
  std::vector<std::string> paths;
  for (const auto& sub : tool_help().subcommands) {
    if (sub == "help") {
      paths.push_back(sub);
      continue;
    }
    paths.push_back(sub);
    // Each subcommand other than help costs one more tool run.
    for (const auto& n : tool_help(sub).subcommands) paths.push_back(sub + " " + n);
  }
  return paths;
}

}  // namespace qm_test
