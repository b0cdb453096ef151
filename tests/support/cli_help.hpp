#pragma once
// What the built dat-tool's help lists, read back from its output, so that documentation and
// completion can be checked against the command line as it is declared.
#include <string>
#include <vector>

namespace qm_test {

struct HelpOption {
  std::vector<std::string> names;    // "-o", "--output"
  std::string value_name;            // empty for a flag
  std::vector<std::string> choices;  // the accepted values, when the help lists them
};

struct CommandHelp {
  std::vector<std::string> subcommands;  // the main help's
  std::vector<HelpOption> options;
  std::vector<std::string> positionals;  // value names, in order
};

// Reads a help text as the argument parser lays it out.
CommandHelp parse_help(const std::string& text);
// The built tool's main help (no subcommand) or that of `subcommand` (`dat-tool help SUB`; words
// apart name a subcommand of a subcommand, "store add").
CommandHelp tool_help(const std::string& subcommand = "");
// Every command, as the words that name it: each subcommand, and after one that has subcommands
// of its own ("store"), each of those ("store add").
std::vector<std::string> command_paths();

}  // namespace qm_test
