/*
 * Runs the built tool through run_tool and checks only its exit status and the text it leaves on
 * stdout and stderr. Version and help exit 0, and usage errors exit 2 with stdout empty. Bad
 * selection or category items are quoted back in the message. A status of 1 instead marks an
 * argument list that parsed and then failed on the missing file, which shows where parsing stops.
 */
#include <gtest/gtest.h>

#include "run_tool.hpp"

namespace {

using qm_test::run_tool;

TEST(CliUsage, NoArgumentsShowsHelpWithStatus2) {
  // With no command the usage listing goes to stderr, and the status is 2, as for other usage
  // errors.
  auto r = run_tool({});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("qma-pack"), std::string::npos);
}

TEST(CliUsage, VersionAndHelpExitZero) {
  for (const char* flag : {"-V", "--version"}) {
    auto r = run_tool({flag});
    EXPECT_EQ(r.status, 0) << flag;
    // The version line is compared as a fixed string.
    EXPECT_EQ(r.out, "quillmere-tools 0.1.0\n");
  }
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"help", "list"},
                                        {"list", "--help"}}) {
    auto r = run_tool(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_FALSE(r.out.empty());
  }
}

TEST(CliUsage, UsageErrorsExitTwo) {
  // None of these reach a.dat: each is rejected while parsing, so the missing file never turns the
  // status into 1.
  const std::vector<std::vector<std::string>> cases = {
      {"no-such-command"},
      {"list"},                                    // missing PATH
      {"list", "a.dat", "--bogus"},                // undefined option
      {"info", "a.dat"},                           // missing ID
      {"spell-export", "a.dat", "--schools", "fire"},
      {"spell-export", "a.dat", "--fields", "name,colour"},
      {"spell-export", "a.dat", "--preset", "max"},
      {"spell-export", "a.dat", "--categories", "7,x"},
      {"spell-export", "a.dat", "--categories", "4294967296"},
      {"spell-export", "a.dat", "--categories", "0x10"},  // categories are decimal only
      {"spell-export", "a.dat", "--categories", "+5"},
      {"list", "a.dat", "--ids", "0x10-0x01"},
      {"list", "a.dat", "--ids", "1,,2"},
      {"unpack", "a.dat", "out", "--ids", "5-"},
      {"verify", "a.dat", "--ids", "zz"},
      {"qma-pack", "a.dat", "b.qma", "--type", "0x"},
      {"list", "a.dat", "--type", "6,"},
      {"list", "a.dat", "--type", "-6"},
      {"qma-pack", "in"},
      {"help", "no-such-command"},
  };
  for (const auto& args : cases) {
    auto r = run_tool(args);
    // The label shows only the first two words of the failing row.
    EXPECT_EQ(r.status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(r.err.empty());
  }
}

TEST(CliUsage, MalformedSelectionItemsAreNamed) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"list", "a.dat", "--ids", "1,0x10-0x01"}, "'0x10-0x01'"},
      {{"list", "a.dat", "--ids", "1,,2"}, "'' is not an ID"},
      {{"verify", "a.dat", "--type", "6", "--type", "zz"}, "'zz' is not a type code"},
      {{"spell-export", "a.dat", "--categories", "0x10"}, "'0x10' is not a decimal number"},
      {{"spell-export", "a.dat", "--categories", ""}, "'' is not a decimal number"},
      {{"spell-export", "a.dat", "--categories", "12345678901"}, "'12345678901' is not a decimal number"},
      {{"spell-export", "a.dat", "--categories", "00000000004294967296"}, "'00000000004294967296' is not a decimal number"},
  };
  for (const auto& [args, text] : cases) {
    auto r = run_tool(args);
    EXPECT_EQ(r.status, 2) << text;
    // The message quotes just the bad item, so "1,0x10-0x01" is reported as '0x10-0x01';
    // 12345678901 and the zero-padded 4294967296 exceed 32 bits.
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  }
  // Leading zeros count for nothing: these are categories, and the missing file is the error.
  for (const char* zeros : {"000", "0004294967295"}) {
    // 000 is 0 and 0004294967295 is 4294967295, the largest 32-bit value; both pass parsing, so
    // status 1 comes from opening a.dat.
    auto r = run_tool({"spell-export", "a.dat", "--categories", zeros});
    EXPECT_EQ(r.status, 1) << zeros;
    EXPECT_TRUE(r.err.starts_with("Error: Failed to open file at a.dat")) << r.err;
  }
}

TEST(CliUsage, HelpListsSubcommandsInOrderWithAboutTexts) {
  auto r = run_tool({"--help"});
  const std::vector<std::string> order = {
      "meta", "list", "info", "export", "spell-export", "extract", "weenie", "weenie-find", "landblock", "qma-pack"};
  std::size_t pos = 0;
  for (const auto& name : order) {
    // Each search starts where the last name was found, so the names must appear in this order;
    // the trailing space keeps "weenie" from matching "weenie-find".
    auto at = r.out.find("  " + name + " ", pos);
    ASSERT_NE(at, std::string::npos) << name;
    pos = at;
  }
  EXPECT_NE(r.out.find("Pack a directory into an QMA archive"), std::string::npos);
  auto spell = run_tool({"help", "spell-export"});
  for (const char* text : {"Spell schools to include in the export", "Output JSON file; prints to stdout when omitted",
                           "Field preset to use when no explicit fields are provided", "SCHOOLS", "NAMESPACE"})
    EXPECT_NE(spell.out.find(text), std::string::npos) << text;
}

}  // namespace
