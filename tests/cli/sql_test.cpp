// dat-tool sql on a generated spell table of 10,000 spells (names in windows-1252 and UTF-8,
// every school, floats that JSON writes as null): the spells table read back with Python's
// sqlite3 equals spell-export's document, field for field.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "dat_builder.hpp"
#include "run_program.hpp"
#include "run_tool.hpp"
#include "spell_builder.hpp"

namespace {

using qm_test::run_program;
using qm_test::run_tool;

TEST(SqlExport, ALargeSpellTableEqualsSpellExport) {
  qm_test::TempDir dir;
  qm_test::SpellTableBuilder table;
  for (std::uint32_t id = 1; id <= 10000; ++id) {
    auto spell = qm_test::make_spell(id, fmt::format("{} {}", id % 7 ? "Bolt" : "Éclair ‘∆’", id),
                                     fmt::format("Spell {} of school {}", id, id % 5 + 1), id % 5 + 1, id % 300);
    if (id % 1000 == 0) spell.base_range_mod = std::numeric_limits<float>::infinity();
    table.add_spell(id * 3, spell);
  }
  qm_test::DatBuilder(1024, 1).add(0x0E00000E, table.build(), true).write(dir / "spells.dat");
  const auto r = run_tool({"sql", "spells.dat", "-o", "spells.sqlite", "-j", "2"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = run_tool({"spell-export", "spells.dat", "--schools", "war,life,item,creature,void", "-o", "spells.json"},
                            dir.path());
  ASSERT_EQ(doc.status, 0) << doc.err;
  const auto check = run_program({"python3", "-c", R"(
import json, sqlite3, sys
con = sqlite3.connect("file:spells.sqlite?mode=ro", uri=True)
con.row_factory = sqlite3.Row
got = {}
for r in con.execute("SELECT * FROM spells ORDER BY spell_id"):
    r = dict(r)
    r.pop("entry")
    r["raw_components"] = json.loads(r["raw_components"])
    got[str(r.pop("spell_id"))] = r
want = json.load(open("spells.json"))["spells"]
assert len(want) == 10000, len(want)
bad = [k for k in want if got.get(k) != want[k]]
assert not bad and len(got) == len(want), (len(bad), bad[:3], [got.get(k) for k in bad[:1]], [want[k] for k in bad[:1]])
texts = con.execute("SELECT count(*) FROM records_fts WHERE records_fts MATCH 'eclair'").fetchone()[0]
assert texts == sum(1 for s in want.values() if s["name"].startswith("Éclair")), texts
print("ok")
)"},
                                   {}, dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "ok\n");
}

}  // namespace
