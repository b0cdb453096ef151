// Built with nothing but `pkg-config --cflags --libs quillmere-records`: it links the three
// libraries and their dependencies, and runs when given a container.
#include <cstdio>

#include "quillmere_dat/provider.hpp"
#include "quillmere_records/spell_table/spell_export.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto provider = quillmere_dat::Provider::open(argv[1]);
  if (!provider) return 1;
  const auto fields = quillmere_records::spell_export::SpellExportRequest{}.resolved_fields();
  std::printf("%llu entries, %zu fields\n", static_cast<unsigned long long>(provider->file_count()), fields.size());
  return 0;
}
