// The output rules tell the caller's tracker of every temporary file they make, so a program can
// remove them when a signal ends it; a file told must not yet exist (a signal right after the
// create still finds it), and every file told is forgotten once renamed or removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "quillmere_tools/output_file.hpp"
#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere_tools::OutputRules;
using quillmere_tools::PendingFile;

struct Recorder final : quillmere_tools::TempFileTracker {
  std::vector<std::string> events;
  std::vector<fs::path> live;
  void track(const fs::path& temp) noexcept override {
    events.push_back(fs::exists(temp) ? "track existing" : "track");
    live.push_back(temp);
  }
  void untrack(const fs::path& temp) noexcept override {
    events.push_back("untrack");
    std::erase(live, temp);
  }
};

TEST(TempFileTracker, EachTemporaryFileIsToldBeforeItExistsAndForgottenAfter) {
  qm_test::TempDir dir;
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  struct Case {
    const char* name;
    bool commit;
  };
  for (const Case c : {Case{"committed", true}, Case{"abandoned", false}}) {
    Recorder tracker;
    const fs::path target = dir / c.name;
    {
      auto file = PendingFile::create(target, OutputRules{.temp_files = &tracker});
      ASSERT_TRUE(file) << c.name;
      ASSERT_EQ(tracker.live.size(), 1u) << c.name;
      EXPECT_EQ(tracker.live[0], file->temp_path());
      EXPECT_TRUE(fs::exists(file->temp_path()));
      ASSERT_TRUE(file->write(bytes));
      if (c.commit) {
        ASSERT_TRUE(file->commit());
      }
    }
    EXPECT_EQ(tracker.events, (std::vector<std::string>{"track", "untrack"})) << c.name;
    EXPECT_TRUE(tracker.live.empty()) << c.name;
    EXPECT_EQ(fs::exists(target), c.commit) << c.name;
    if (c.commit) {
      EXPECT_EQ(qm_test::read_file(target), bytes);
    }
  }
  // Without a tracker the rules are the same, and nothing is told.
  ASSERT_TRUE(quillmere_tools::write_file_whole(dir / "plain", bytes));
  EXPECT_EQ(qm_test::read_file(dir / "plain"), bytes);
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

}  // namespace
