// The exact text of every library error kind, as the error report prints it.
#include <gtest/gtest.h>

#include "quillmere_dat/error.hpp"
#include "quillmere_dat/read_error.hpp"

namespace {

using quillmere_dat::DatError;
using quillmere_dat::IoError;
using quillmere_dat::ReadError;

// Each library error kind must render its full message from its arguments.
TEST(ErrorMessages, EveryKindInItsOwnWords) {
  // File IDs print as eight upper-case hex digits with leading zeros (0xABC gives 00000ABC), an
  // assertion's offset follows " at 0x" in lower-case hex, and a path error puts the path before
  // the IO reason's text.
  const std::pair<DatError, const char*> cases[] = {
      {DatError::io(IoError::unexpected_eof()), "IO error: failed to fill whole buffer"},
      {DatError::bin_read(ReadError::not_enough_bytes()), "Binary read error: not enough bytes in reader"},
      {DatError::bin_read(ReadError::bad_seek()), "Binary read error: invalid seek to a negative or overflowing position"},
      {DatError::bin_read(ReadError::assertion("bad tag", 0x2a)), "Binary read error: bad tag at 0x2a"},
      {DatError::not_found(0xABC), "File ID 00000ABC not found in provider"},
      {DatError::duplicate_id(0x06000001), "Duplicate File ID 06000001 detected"},
      {DatError::duplicate_namespaced_id("eor/cell", 0x1F), "Duplicate namespaced file eor/cell:0000001F detected"},
      {DatError::invalid_magic("QMA"), "Invalid magic for format: QMA"},
      {DatError::unsupported_version(7), "Unsupported version: 7"},
      {DatError::invalid_namespace("empty"), "Invalid namespace: empty"},
      {DatError::corruption("index"), "Corruption detected: index"},
      {DatError::decompression_failed(0x0E00000E), "Failed to recover compressed file 0E00000E"},
      {DatError::path_error("a b.dat", IoError::other("gone")), "Failed to open file at a b.dat: gone"},
      {DatError::other("x"), "Other error: x"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.message(), message);
  // Besides the text, the error keeps its raw arguments: the version as a number, and the path
  // exactly as given, space included.
  EXPECT_EQ(DatError::unsupported_version(7).version(), 7u);
  EXPECT_EQ(DatError::path_error("a b.dat", IoError::other("gone")).path(), "a b.dat");
}

}  // namespace
