// Any set of entries through the archive writers and back through the reader: labels valid or
// not, repeated IDs, pruned markers, deferred payloads, compression on or off.
// - an add fails exactly for an invalid label or a repeated (namespace, ID), and changes nothing;
// - QmaWriter on one thread, on two, and QmaStreamWriter fed the entries in order write the same
//   bytes;
// - the reader gives back every entry, sorted, with its type, pruned flag and payload, and finds
//   each by namespace and ID;
// - the same entries in a DAT database (any block size, LRS or not) read back as written.
#include <fcntl.h>

#include <map>

#include "archive_entries.hpp"
#include "built_container.hpp"
#include "quillmere_dat/archive/reader.hpp"
#include "quillmere_dat/database.hpp"
#include "run_tool.hpp"

namespace {

namespace archive = quillmere_dat::archive;
using qm_fuzz::Bytes;
using qm_fuzz::require;

struct Value {
  std::uint32_t type = 0;
  bool pruned = false;
  Bytes payload;
};
using Key = std::pair<archive::ResourceNamespace, std::uint32_t>;

quillmere_dat::utils::File create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  require(fd >= 0, "the work folder takes a new file");
  return quillmere_dat::utils::File(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qm_fuzz::WorkDir work;
  FuzzedDataProvider in(data, size);
  const auto dir = work.clear();

  const bool compress = in.ConsumeBool();
  archive::QmaWriter one, two;
  one.set_compress(compress);
  two.set_compress(compress);
  std::map<Key, Value> want;
  std::vector<std::string> labels = {"eor/portal", "eor/cell"};
  const int n = in.ConsumeIntegralInRange<int>(0, 24);
  for (int i = 0; i < n; ++i) {
    std::string label = in.ConsumeBool() ? labels[in.ConsumeIntegralInRange<std::size_t>(0, labels.size() - 1)]
                                         : in.ConsumeRandomLengthString(40);
    const auto id = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 12) : in.ConsumeIntegral<std::uint32_t>();
    const auto type = in.ConsumeIntegral<std::uint32_t>();
    Bytes payload;
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0: payload = qm_fuzz::some_bytes(in, 96); break;
      case 1: payload = qm_test::prose(in.ConsumeIntegralInRange<std::size_t>(0, 2000), static_cast<std::uint32_t>(i)); break;
      default: payload = qm_test::noise(in.ConsumeIntegralInRange<std::size_t>(0, 300), static_cast<std::uint32_t>(i));
    }
    const int how = in.ConsumeIntegralInRange<int>(0, 2);
    // A deferred payload is a file, opened when written (copied as it is, or read to compress).
    const auto file = dir / ("payload-" + std::to_string(i));
    if (how == 2) qm_test::write_file(file, payload);
    auto add = [&](archive::QmaWriter& w) {
      if (how == 0) return w.add(label, id, type, payload);
      if (how == 1) return w.add_pruned(label, id, type, payload);
      return w.add_deferred(label, id, type, payload.size(), [file]() -> quillmere_dat::DatResult<quillmere_dat::utils::File> {
        auto opened = quillmere_dat::utils::File::open_read(file);
        if (!opened) return std::unexpected(quillmere_dat::DatError::io(opened.error()));
        return std::move(*opened);
      });
    };
    const auto added = add(one);
    require(add(two).has_value() == added.has_value(), "the same adds succeed on both writers");
    auto ns = archive::ResourceNamespace::create(label);
    const bool fresh = ns && !want.contains({*ns, id});
    require(added.has_value() == fresh, "an add fails exactly for an invalid label or a repeated ID");
    if (fresh) {
      want.emplace(Key{*ns, id}, Value{type, how == 1, payload});
      labels.push_back(label);
    }
  }

  const auto path_one = dir / "one.qma", path_two = dir / "two.qma", path_stream = dir / "stream.qma";
  require(one.write(path_one).has_value(), "QmaWriter writes the entries");
  require(two.write_to(create(path_two), {2}).has_value(), "QmaWriter writes the entries on two threads");
  {
    auto stream = archive::QmaStreamWriter::create(create(path_stream), compress);
    require(stream.has_value(), "QmaStreamWriter starts an archive");
    archive::PayloadPreparer preparer(compress);
    for (const auto& [key, v] : want) {
      const auto label = key.first.as_str();
      const auto added = in.ConsumeBool() ? stream->add_prepared(label, key.second, v.type, preparer.prepare(v.payload), v.pruned)
                         : v.pruned       ? stream->add_pruned(label, key.second, v.type, v.payload)
                                          : stream->add(label, key.second, v.type, v.payload);
      require(added.has_value(), "QmaStreamWriter takes the sorted entries");
    }
    require(stream->finish().has_value(), "QmaStreamWriter finishes the archive");
  }
  const auto bytes = qm_fuzz::read_bytes(path_one);
  require(qm_fuzz::read_bytes(path_two) == bytes, "one thread and two write the same archive");
  require(qm_fuzz::read_bytes(path_stream) == bytes, "the stream writer writes what QmaWriter writes");

  const auto entries = qm_test::read_archive_entries(path_one);
  require(entries.size() == want.size(), "the reader gives back every entry");
  auto reader = archive::QmaReader::open(path_one);
  require(reader.has_value(), "the written archive opens");
  auto it = want.begin();
  for (const auto& e : entries) {
    const auto& [key, v] = *it++;
    require(e.ns == key.first.as_str() && e.file_id == key.second && e.type_id == v.type, "entries come back sorted");
    require(((e.flags & archive::kFlagPruned) != 0) == v.pruned, "the pruned flag comes back");
    require(compress || (e.flags & archive::kFlagCompressed) == 0, "nothing is compressed with compression off");
    require(e.payload == v.payload, "payloads come back");
    auto found = reader->find_entry_with_namespace_id(key.first, key.second);
    require(found.has_value() && found->type_id == v.type, "each entry is found by namespace and ID");
    auto payload = reader->read_entry_data(*found);
    require(payload.has_value() && *payload == v.payload, "the entry found reads back");
  }

  // The first entry of each ID in a DAT database of the fuzzer's block size.
  static constexpr std::uint32_t kBlockSizes[] = {64, 100, 256, 1024};
  qm_test::DatBuilder dat(qm_fuzz::pick(in, kBlockSizes), in.ConsumeIntegralInRange<std::uint32_t>(1, 2));
  dat.tree_shape(in.ConsumeIntegralInRange<std::uint32_t>(1, 61), in.ConsumeIntegralInRange<std::uint32_t>(1, 62));
  if (in.ConsumeBool()) dat.scatter(in.ConsumeIntegral<std::uint16_t>());
  std::map<std::uint32_t, Bytes> ids;
  for (const auto& [key, v] : want) {
    if (!ids.emplace(key.second, v.payload).second) continue;
    dat.add(key.second, v.payload, v.pruned);  // the pruned ones stored LRS-encoded
  }
  const auto dat_path = dir / "entries.dat";
  dat.write(dat_path);
  auto db = quillmere_dat::DatDatabase::open(dat_path);
  require(db.has_value(), "the built DAT database opens");
  std::vector<std::uint32_t> expected_ids;
  for (const auto& [id, payload] : ids) expected_ids.push_back(id);
  require(db->sorted_ids() == expected_ids, "the DAT database lists every ID");
  for (const auto& [id, payload] : ids) {
    auto got = db->get_file(id);
    require(got.has_value() && *got == payload, "each DAT payload reads back");
  }
  return 0;
}
