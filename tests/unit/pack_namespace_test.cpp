// The namespace qma-pack gives entries, from the output's name alone.
#include <gtest/gtest.h>

#include "quillmere_tools/pack.hpp"

namespace {

TEST(PackNamespace, CellInTheOutputsStemInAnyCaseElsePortal) {
  struct Case {
    const char* output;
    const char* ns;
  };
  const Case cases[] = {
      {"cell.qma", "eor/cell"},
      {"out/My_CELL_2.QMA", "eor/cell"},
      {"out/cell/", "eor/cell"},           // trailing separators do not count
      {"out/cell/.", "eor/cell"},          // nor a final "."
      {".cell", "eor/cell"},               // a leading dot starts no extension
      {"portal.qma", "eor/portal"},
      {"world.cell", "eor/portal"},        // only the last extension is dropped
      {"cell.x.qma", "eor/cell"},
      {"cell/..", "eor/portal"},           // ".." names no file of its own
      {"/", "eor/portal"},
      {"\xff\xfe" "cell.qma", "eor/portal"},  // a stem that is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(quillmere_tools::pack_namespace_for(c.output), c.ns) << c.output;
}

}  // namespace
