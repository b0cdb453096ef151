// Copying a file's bytes onto another: by the kernel where it can, through memory elsewhere,
// always everything from the source's position to its end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quillmere_dat/file.hpp"
#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere_dat::utils::copy_to_end;
using quillmere_dat::utils::File;
using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

int create(const fs::path& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }

TEST(FileCopy, EveryPlaceAndKindOfSource) {
  qm_test::TempDir dir;
  const Bytes bytes = pattern(300000);
  qm_test::write_file(dir / "src.bin", bytes);
  // /dev/shm is another file system than the temporary folder's on most machines: there the
  // kernel refuses and the copy goes through memory, and says so.
  const fs::path other = fs::exists("/dev/shm") ? fs::path("/dev/shm") : dir.path();
  struct Case {
    const char* what;
    fs::path target;
    std::uint64_t skip;  // the source's position first
    std::uint64_t limit;
    std::uint64_t copied;
  };
  const std::vector<Case> cases = {
      {"same folder", dir / "a.bin", 0, 1u << 20, bytes.size()},
      {"from part-way", dir / "b.bin", 1000, 1u << 20, bytes.size() - 1000},
      {"past the limit: one byte more than it", dir / "c.bin", 0, 5000, 5001},
      {"another file system", other / ("qm-copy-" + std::to_string(::getpid()) + ".bin"), 0, 1u << 20, bytes.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto src = File::open_read(dir / "src.bin");
    ASSERT_TRUE(src);
    ASSERT_EQ(::lseek(src->fd(), static_cast<off_t>(c.skip), SEEK_SET), static_cast<off_t>(c.skip));
    const int out = create(c.target);
    ASSERT_GE(out, 0);
    bool by_kernel = true;
    auto copied = copy_to_end(*src, out, bytes.size(), c.limit, by_kernel);
    ::close(out);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(*copied, c.copied);
    const Bytes expected(bytes.begin() + static_cast<std::ptrdiff_t>(c.skip),
                         bytes.begin() + static_cast<std::ptrdiff_t>(c.skip + c.copied));
    EXPECT_EQ(qm_test::read_file(c.target), expected);
    if (c.target.parent_path() == dir.path()) {
      EXPECT_TRUE(by_kernel);
    }
    fs::remove(c.target);
  }
}

// Sources the kernel does not copy from: a pipe, and a file that says it is empty yet reads as
// text; and a copy told beforehand that the kernel refuses.
TEST(FileCopy, SourcesReadTheOrdinaryWay) {
  qm_test::TempDir dir;
  std::ifstream version_file("/proc/version", std::ios::binary);
  const std::string version((std::istreambuf_iterator<char>(version_file)), {});
  ASSERT_FALSE(version.empty());
  {
    auto src = File::open_read("/proc/version");
    ASSERT_TRUE(src);
    const int out = create(dir / "v.txt");
    bool by_kernel = true;
    auto copied = copy_to_end(*src, out, 0, 1u << 20, by_kernel);
    ::close(out);
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, version.size());
    const Bytes got = qm_test::read_file(dir / "v.txt");
    EXPECT_EQ(std::string(got.begin(), got.end()), version);
  }
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const Bytes bytes = pattern(3000);
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    const File src(fds[0]);
    const int out = create(dir / "p.bin");
    bool by_kernel = true;
    auto copied = copy_to_end(src, out, 3000, 1u << 20, by_kernel);
    ::close(out);
    ASSERT_TRUE(copied);
    EXPECT_EQ(qm_test::read_file(dir / "p.bin"), bytes);
  }
  {
    qm_test::write_file(dir / "s.bin", pattern(70000));
    auto src = File::open_read(dir / "s.bin");
    const int out = create(dir / "t.bin");
    bool by_kernel = false;
    auto copied = copy_to_end(*src, out, 70000, 1u << 20, by_kernel);
    ::close(out);
    ASSERT_TRUE(copied);
    EXPECT_FALSE(by_kernel);
    EXPECT_EQ(qm_test::read_file(dir / "t.bin"), pattern(70000));
  }
}

// The kernel copies to no file opened for appending: the bytes go through memory, after what the
// file held, and later copies are told to do the same.
TEST(FileCopy, ATargetOpenedForAppendingGetsTheBytesAfterWhatItHeld) {
  qm_test::TempDir dir;
  qm_test::write_file(dir / "src.bin", pattern(70000));
  const Bytes before = {'o', 'l', 'd'};
  qm_test::write_file(dir / "log.bin", before);
  auto src = File::open_read(dir / "src.bin");
  ASSERT_TRUE(src);
  const int out = ::open((dir / "log.bin").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(out, 0);
  bool by_kernel = true;
  auto copied = copy_to_end(*src, out, 70000, 1u << 20, by_kernel);
  ::close(out);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(*copied, 70000u);
  EXPECT_FALSE(by_kernel);
  Bytes expected = before;
  const Bytes bytes = pattern(70000);
  expected.insert(expected.end(), bytes.begin(), bytes.end());
  EXPECT_EQ(qm_test::read_file(dir / "log.bin"), expected);
}

// What cannot be read or written fails the copy with the system's reason: a folder as the
// source (refused by the kernel's copy, and by an ordinary read), and a full device as the
// target, which the kernel does not copy to, so the bytes go through memory and the write fails.
TEST(FileCopy, AFolderOrAFullDeviceFailsWithTheSystemsReason) {
  qm_test::TempDir dir;
  qm_test::write_file(dir / "src.bin", pattern(5000));
  struct Case {
    const char* what;
    fs::path source;
    const char* target;
    bool by_kernel;
    int err;
  };
  const Case cases[] = {
      {"a folder, by the kernel", dir.path(), nullptr, true, EISDIR},
      {"a folder, through memory", dir.path(), nullptr, false, EISDIR},
      {"onto a full device", dir / "src.bin", "/dev/full", true, ENOSPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto src = File::open_read(c.source);
    ASSERT_TRUE(src);
    const int out = c.target ? ::open(c.target, O_WRONLY | O_CLOEXEC) : create(dir / "out.bin");
    ASSERT_GE(out, 0);
    bool by_kernel = c.by_kernel;
    auto copied = copy_to_end(*src, out, 5000, 1u << 20, by_kernel);
    ::close(out);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().os_errno, c.err);
  }
}

}  // namespace
