// Opens each container it is given through the installed libraries and prints one line:
// "PATH: KIND, N entries, S spells" (S is "no" when the container has no readable spell table).
// The C++23 standard and fmt come from the package's targets.
#include <fmt/format.h>

#include <optional>

#include "quillmere_records/spell_table/spell_table.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_records/spell_table/spell_export.hpp"

namespace {

std::optional<std::size_t> spell_count(const quillmere_dat::Provider& provider) {
  namespace st = quillmere_records::spell_table;
  auto payload = provider.get_file_in_namespace(std::nullopt, st::kSpellTableFileId);
  if (!payload) return std::nullopt;
  auto table = st::SpellTable::decode(*payload);
  if (!table) return std::nullopt;
  return quillmere_records::spell_export::export_spell_table(*table, {}).spells.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: count-entries CONTAINER...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    auto provider = quillmere_dat::Provider::open(argv[i]);
    if (!provider) {
      fmt::print(stderr, "{}: {}\n", argv[i], provider.error().message());
      return 1;
    }
    const auto spells = spell_count(*provider);
    fmt::print("{}: {}, {} entries, {} spells\n", argv[i], provider->kind_label(), provider->file_count(),
               spells ? fmt::to_string(*spells) : "no");
  }
  return 0;
}
