/*
 * Tests the QMA archive reader: record encoding and decoding, the checks made when an archive is
 * opened, lookups by file ID inside namespace spans, and payload reads, plain or zstd-compressed.
 * Archives are built in memory with QmaArchiveBuilder or from hand-encoded headers. open_bytes
 * writes them to a temporary file and opens them with QmaReader::open. Most tests compare exact
 * error messages, and each open case breaks one check while passing the ones before it, so the
 * order of the checks is pinned too. Memory use for a corrupt size claim is measured in a child
 * process with EXPECT_EXIT and getrusage. A randomized test damages a valid archive repeatedly and
 * only requires errors, never crashes.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include <zstd.h>

#include "qma_builder.hpp"
#include "quillmere_dat/archive/reader.hpp"
#include "quillmere_dat/archive/records.hpp"
#include "run_tool.hpp"

// Set in a coverage build only (clang's profile runtime): a death-test child that ends with
// _Exit writes its counts through it first.
extern "C" __attribute__((weak)) int __llvm_profile_write_file();

namespace {

using quillmere_dat::ByteCursor;
using quillmere_dat::DatError;
using quillmere_dat::archive::QmaEntry;
using quillmere_dat::archive::QmaHeader;
using quillmere_dat::archive::QmaNamespaceIndexEntry;
using quillmere_dat::archive::QmaReader;
using quillmere_dat::archive::ResourceNamespace;
using qm_test::QmaArchiveBuilder;
using qm_test::QmaSpanRecord;
using Bytes = std::vector<std::uint8_t>;

// Header magic passed to the hand-built headers below; builder-made archives are compared against
// it.
constexpr std::array<std::uint8_t, 4> kMagic{0x51, 0x4D, 0x41, 0x00};

// Both statics live for the whole test process. The counter gives every call a new file name, so
// two archives opened in one test never share a path.
quillmere_dat::DatResult<QmaReader> open_bytes(const Bytes& bytes) {
  static int n = 0;
  static qm_test::TempDir dir;
  const auto path = dir / ("a" + std::to_string(n++) + ".qma");
  qm_test::write_file(path, bytes);
  auto reader = QmaReader::open(path);
  std::filesystem::remove(path);  // an open reader keeps its file; nothing piles up
  return reader;
}

// Returns "opened" on success, so one string comparison covers both outcomes and a case that opens
// by mistake fails with a readable message.
std::string open_error(const Bytes& bytes) {
  auto r = open_bytes(bytes);
  return r ? std::string("opened") : r.error().message();
}

// value() assumes a valid label; every caller passes a literal accepted by create.
ResourceNamespace ns(std::string_view label) { return ResourceNamespace::create(label).value(); }

// Bytes rise by 7 per position and wrap modulo 256; for seed 1 they are 1, 8, 15, 22 and so on.
// Lengths and seeds differ between callers, so the buffers are not all the same.
Bytes filled(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// One zstd frame; with `content_size` false the header leaves the length out, as a stream does.
Bytes zstd_frame(const Bytes& payload, bool content_size) {
  // Uses the streaming API, so the frame header carries a content size only when a pledged size is
  // set before compressing.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // The buffer is sized to ZSTD_compressBound plus slack, so the whole output fits and the loops
  // never need to grow it.
  Bytes out(ZSTD_compressBound(payload.size()) + 64);
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer ib{payload.data(), payload.size(), 0};
  if (content_size) ZSTD_CCtx_setPledgedSrcSize(cctx, payload.size());
  while (ib.pos < ib.size) ZSTD_compressStream(cctx, &ob, &ib);
  // ZSTD_endStream returns how many bytes are still to be flushed; the frame is complete only when
  // it returns 0.
  while (ZSTD_endStream(cctx, &ob) != 0) {
  }
  ZSTD_freeCCtx(cctx);
  // Trims the buffer to the bytes actually written.
  out.resize(ob.pos);
  return out;
}

// ---- record codecs ----

TEST(QmaRecords, EncodeAndDecodeInFieldOrder) {
  // Every field gets a distinct byte pattern, so swapped fields or a wrong byte order change the
  // encoding.
  QmaEntry e;
  e.namespace_bytes = qm_test::ns_bytes("eor/cell");
  e.file_id = 0x01020304;
  e.type_id = 0x0A0B0C0D;
  e.offset = 0x1122334455667788ull;
  e.size = 99;
  e.comp_size = 77;
  e.flags = 0x05;
  e.storage_id = 0xEE;
  e.reserved = 0xBEEF;
  Bytes encoded;
  e.write(encoded);
  qm_test::QmaRecord r{e.namespace_bytes, e.file_id, e.type_id, e.offset, e.size, e.comp_size, e.flags, e.storage_id,
                       e.reserved};
  // The builder's encoder is a separate implementation, so this checks field order and width, not
  // just that a round trip works.
  EXPECT_EQ(encoded, qm_test::encode_record(r));
  ASSERT_EQ(encoded.size(), QmaEntry::kSize);
  ByteCursor c(encoded);
  auto back = QmaEntry::read(c);
  ASSERT_TRUE(back);
  EXPECT_EQ(qm_test::encode_record({back->namespace_bytes, back->file_id, back->type_id, back->offset, back->size,
                                    back->comp_size, back->flags, back->storage_id, back->reserved}),
            encoded);
  // Flags 0x05 must make both predicates true. The payload tests below use 1 for compressed
  // entries and 5 for pruned compressed ones.
  EXPECT_TRUE(back->is_compressed());
  EXPECT_TRUE(back->is_pruned());

  QmaHeader h;
  h.entry_count = 3;
  h.index_offset = 0x0102030405060708ull;
  h.metadata_size = 44;
  Bytes hb;
  h.write(hb);
  // The expected header is encoded with version 2, the only version the reader accepts below.
  EXPECT_EQ(hb, qm_test::encode_header(kMagic, 2, 3, h.index_offset, 44));

  QmaNamespaceIndexEntry s{qm_test::ns_bytes("a"), 5, 6};
  Bytes sb;
  s.write(sb);
  EXPECT_EQ(sb, qm_test::encode_span({qm_test::ns_bytes("a"), 5, 6}));
  ByteCursor sc(sb);
  auto sback = QmaNamespaceIndexEntry::read(sc);
  ASSERT_TRUE(sback);
  EXPECT_EQ(sback->start_index, 5u);
  EXPECT_EQ(sback->entry_count, 6u);
}

TEST(QmaRecords, ShortInputNamesTheFieldAndRewinds) {
  // have is the number of bytes left after the cursor. Each length stops inside the named field.
  // One byte short of a full record fails in its last field: 23 of the 24 header bytes, 39 of the
  // 40 span bytes.
  struct Case {
    std::size_t have;
    int record;  // 0 header, 1 entry, 2 span
    std::string frame;
  };
  const std::vector<Case> cases = {
      {0, 0, "While parsing field 'magic' in QmaHeader"},
      {10, 0, "While parsing field 'entry_count' in QmaHeader"},
      {23, 0, "While parsing field 'metadata_size' in QmaHeader"},
      {31, 1, "While parsing field 'namespace' in QmaEntry"},
      {33, 1, "While parsing field 'file_id' in QmaEntry"},
      {59, 1, "While parsing field 'reserved' in QmaEntry"},
      {39, 2, "While parsing field 'entry_count' in QmaNamespaceIndexEntry"},
  };
  for (const auto& c : cases) {
    // Three extra leading bytes, so exactly have bytes remain after the starting position.
    const Bytes data(c.have + 3, 0);
    const std::span<const std::uint8_t> view(data);
    ByteCursor cursor(view, 3);  // starts mid-buffer: a failure must come back to 3, not 0
    quillmere_dat::ReadError err;
    if (c.record == 0) err = QmaHeader::read(cursor).error();
    if (c.record == 1) err = QmaEntry::read(cursor).error();
    if (c.record == 2) err = QmaNamespaceIndexEntry::read(cursor).error();
    // A failed read must leave the cursor where it started, so the caller can retry or report
    // without losing its place.
    EXPECT_EQ(cursor.position(), 3u) << c.frame;
    EXPECT_EQ(err.base_message(), "failed to fill whole buffer");
    ASSERT_EQ(err.frames().size(), 1u);
    EXPECT_EQ(err.frames()[0].message, c.frame);
    // The frame records the source file of the failing read, here the records parser.
    EXPECT_NE(err.frames()[0].file.find("libs/dat/src/archive/records.cpp"), std::string::npos);
  }
}

TEST(QmaRecords, EntryNamespaceIsValidatedOnlyOnRequest) {
  // Writing 'x' after the zero padding is not caught when the entry is built or read. The error
  // appears only when namespace_id() is called.
  QmaEntry e;
  e.namespace_bytes = qm_test::ns_bytes("ab");
  e.namespace_bytes[5] = 'x';
  auto id = e.namespace_id();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(),
            "Invalid namespace: namespace bytes must be zero-padded without embedded trailing data");
  e.namespace_bytes = qm_test::ns_bytes("eor/portal");
  EXPECT_EQ(e.namespace_id().value().as_str(), "eor/portal");
}

// ---- opening ----

QmaArchiveBuilder two_entries() {
  // A valid two-entry archive that each header case starts from and breaks in one place.
  QmaArchiveBuilder b;
  b.add("eor/portal", 1, 6, {1, 2, 3});
  b.add("eor/portal", 2, 6, {4, 5});
  return b;
}

// Each case passes every check before the one it targets, so the expected message also fixes the
// order in which open runs its checks.
TEST(QmaReaderOpen, EveryHeaderCheckInOrder) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"empty file", {}, "IO error: failed to fill whole buffer"});
  cases.push_back({"23 bytes", Bytes(23, 0), "IO error: failed to fill whole buffer"});
  {
    auto b = two_entries();
    b.magic = std::array<std::uint8_t, 4>{'Q', 'M', 'A', '1'};
    // The version is wrong as well, but the magic error must win because magic is checked first.
    b.version = 1;  // magic is tested first
    cases.push_back({"magic", b.build(), "Invalid magic for format: QMA"});
  }
  {
    auto b = two_entries();
    b.version = 1;
    cases.push_back({"version", b.build(), "Unsupported version: 1"});
  }
  // 24 bytes of header only: the count is refused before the file length matters.
  cases.push_back({"count overflow", qm_test::encode_header(kMagic, 2, 71'582'789, 24, 0),
                   "Corruption detected: QMA index size overflow"});
  // With 60-byte index records, 71,582,788 records take 4,294,967,280 bytes, and offset 24 brings
  // the end to 4294967304. One more record passes 2^32 − 1 and is refused as an overflow instead
  // of being compared with the file length.
  cases.push_back({"largest count", qm_test::encode_header(kMagic, 2, 71'582'788, 24, 0),
                   "Corruption detected: QMA index extends beyond file size (4294967304 > 24)"});
  // An offset this close to UINT64_MAX wraps once the index length is added, so the range check
  // must catch the wrap before comparing with the file length.
  cases.push_back({"index range overflow", qm_test::encode_header(kMagic, 2, 1, UINT64_MAX - 30, 0),
                   "Corruption detected: QMA index range overflow"});
  {
    auto b = two_entries();
    auto bytes = b.build();
    // Dropping the last byte leaves the index one byte longer than the file, which the message
    // reports as size + 1 > size.
    bytes.pop_back();  // the index now ends one byte past the file
    cases.push_back({"index past end", bytes,
                     fmt::format("Corruption detected: QMA index extends beyond file size ({} > {})", bytes.size() + 1,
                                 bytes.size())});
  }
  {
    // The metadata lies just before the index, at index_offset − metadata_size. Here that is 28 −
    // 29, which is below zero.
    auto bytes = qm_test::encode_header(kMagic, 2, 0, 28, 29);
    bytes.resize(28, 0);
    cases.push_back({"metadata underflow", bytes, "Corruption detected: QMA metadata offset underflow"});
  }
  {
    // 27 − 4 = 23, which is inside the 24-byte header.
    auto bytes = qm_test::encode_header(kMagic, 2, 0, 27, 4);
    bytes.resize(27, 0);
    cases.push_back({"metadata in header", bytes, "Corruption detected: QMA metadata offset 23 is within header area"});
  }
  // An all-zero offset and size give metadata offset 0, caught by the header-area check rather
  // than by underflow.
  cases.push_back({"placeholder header", qm_test::encode_header(kMagic, 2, 0, 0, 0),
                   "Corruption detected: QMA metadata offset 0 is within header area"});
  {
    auto b = two_entries();
    // Entries without any metadata block are refused; only an empty archive may leave the block
    // out.
    b.omit_metadata = true;
    cases.push_back({"no metadata", b.build(),
                     "Corruption detected: QMA v2 archives with entries must include namespace metadata"});
  }
  for (const auto& c : cases) EXPECT_EQ(open_error(c.bytes), c.message) << c.name;
}

TEST(QmaReaderOpen, EveryMetadataCheckInOrder) {
  const auto A = qm_test::ns_bytes("A");
  const auto B = qm_test::ns_bytes("B");
  struct Case {
    std::string name;
    Bytes bytes;
    std::string message;
  };
  std::vector<Case> cases;
  // Two entries in namespaces A and B, both with file ID 1. Each case replaces the span list to
  // break exactly one metadata rule.
  auto with_spans = [&](std::vector<QmaSpanRecord> spans, std::string name, std::string message) {
    QmaArchiveBuilder b;
    b.add("A", 1, 0, {1});
    b.add("B", 1, 0, {2});
    b.spans = std::move(spans);
    cases.push_back({std::move(name), b.build(), std::move(message)});
  };
  {
    QmaArchiveBuilder b;
    // Two bytes cannot hold the 4-byte namespace count, so this fails as a short read.
    b.metadata = Bytes{2, 0};
    cases.push_back({"2-byte block", b.build(), "Binary read error: failed to fill whole buffer"});
  }
  {
    QmaArchiveBuilder b;
    b.add("A", 1, 0, {1});
    Bytes block;
    // The count says 2 but only one 40-byte span follows. The header size is 4 + 40 = 44, while
    // the count requires 4 + 2 × 40 = 84.
    qm_test::put_u32(block, 2);
    auto s = qm_test::encode_span({A, 0, 1});
    block.insert(block.end(), s.begin(), s.end());
    b.metadata = block;
    cases.push_back({"size mismatch", b.build(),
                     "Corruption detected: QMA metadata size mismatch: header says 44, metadata contents require 84"});
  }
  {
    QmaArchiveBuilder b;
    Bytes block;
    // 4 + 40 × 4294967295 = 171798691804, which must be computed wider than 32 bits to be reported
    // correctly.
    qm_test::put_u32(block, 0xFFFFFFFF);  // 4 + 40 x N must not wrap
    b.metadata = block;
    cases.push_back({"huge count", b.build(),
                     "Corruption detected: QMA metadata size mismatch: header says 4, metadata contents require "
                     "171798691804"});
  }
  with_spans({{qm_test::ns_bytes(""), 0, 1}, {B, 1, 1}}, "empty namespace",
             "Invalid namespace: namespace label cannot be empty");
  {
    auto bad = A;
    // One bad byte in the label must be reported as a UTF-8 error with its index.
    bad[1] = 0xFF;
    with_spans({{A, 0, 1}, {bad, 1, 1}}, "bad utf-8",
               "Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1");
  }
  // Equal neighbours are refused as well as descending ones, so each namespace has exactly one
  // span.
  with_spans({{A, 0, 1}, {A, 1, 1}}, "same namespace twice", "Corruption detected: QMA namespace metadata is not strictly sorted");
  with_spans({{B, 0, 1}, {A, 1, 1}}, "descending", "Corruption detected: QMA namespace metadata is not strictly sorted");
  // Spans must tile the index from position 0 with no gaps.
  with_spans({{A, 1, 1}, {B, 2, 0}}, "first not at 0",
             "Corruption detected: QMA namespace metadata is not contiguous: expected start 0, found 1");
  with_spans({{A, 0, 1}, {B, 2, 0}}, "gap",
             "Corruption detected: QMA namespace metadata is not contiguous: expected start 1, found 2");
  // 1 + 0xFFFFFFFF wraps in 32 bits, so the end of the span is checked for overflow before it is
  // compared with the count.
  with_spans({{A, 0, 1}, {B, 1, 0xFFFFFFFF}}, "span overflow", "Corruption detected: QMA namespace span overflow");
  // Start 1 plus 2 entries ends at 3, past the two entries the header declares.
  with_spans({{A, 0, 1}, {B, 1, 2}}, "past count",
             "Corruption detected: QMA namespace span exceeds total entry count (3 > 2)");
  with_spans({{A, 0, 1}}, "short cover", "Corruption detected: QMA namespace metadata covered 1 entries but header declares 2");
  with_spans({}, "no spans for entries", "Corruption detected: QMA namespace metadata covered 0 entries but header declares 2");
  for (const auto& c : cases) EXPECT_EQ(open_error(c.bytes), c.message) << c.name;
}

TEST(QmaReaderOpen, EmptyArchivesOpenAndFindNothing) {
  // A header and a metadata block with count 0, 24 + 4 = 28 bytes as the last line checks.
  QmaArchiveBuilder with_block;  // namespace count 0, what the writers make
  QmaArchiveBuilder without_block;
  without_block.omit_metadata = true;
  for (const auto& bytes : {with_block.build(), without_block.build()}) {
    auto r = open_bytes(bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->entry_count(), 0u);
    EXPECT_TRUE(r->spans().empty());
    auto found = r->find_entry(5);
    ASSERT_FALSE(found);
    // The not-found message prints the file ID as eight hex digits.
    EXPECT_EQ(found.error().message(), "File ID 00000005 not found in provider");
    EXPECT_FALSE(r->find_entry_with_namespace_id(ns("eor/portal"), 5));
  }
  EXPECT_EQ(with_block.build().size(), 28u);
}

TEST(QmaReaderOpen, HeaderFactsAndSpansAreKept) {
  // Payloads take 3 bytes after the 24-byte header, then comes the 84-byte metadata block (4 + 2 ×
  // 40). The index starts at 24 + 3 + 84.
  QmaArchiveBuilder b;
  b.add("eor/cell", 3, 1, {9});
  b.add("eor/portal", 3, 2, {8});
  b.add("eor/portal", 4, 2, {7});
  // Bytes after the index are allowed; file_len still counts them.
  b.trailing = Bytes(5, 0xAA);  // the index need not end the file
  const auto bytes = b.build();
  auto r = open_bytes(bytes);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version(), 2u);
  EXPECT_EQ(r->entry_count(), 3u);
  EXPECT_EQ(r->metadata_size(), 84u);
  EXPECT_EQ(r->index_offset(), 24u + 3 + 84);
  EXPECT_EQ(r->file_len(), bytes.size());
  ASSERT_EQ(r->spans().size(), 2u);
  EXPECT_EQ(r->spans()[0].ns.as_str(), "eor/cell");
  EXPECT_EQ(r->spans()[1].start_index, 1u);
  EXPECT_EQ(r->spans()[1].entry_count, 2u);
}

TEST(QmaReaderOpen, MissingFileIsAPathError) {
  // A path that cannot be opened is reported as a PathError carrying the system's ENOENT text.
  auto r = QmaReader::open("/nonexistent-dir/x.qma");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DatError::Kind::PathError);
  EXPECT_EQ(r.error().message(), "Failed to open file at /nonexistent-dir/x.qma: " +
                                     quillmere_dat::IoError::from_errno(ENOENT).message);
}

// ---- lookups ----

TEST(QmaReaderLookup, OneNamespace) {
  QmaArchiveBuilder b;
  // Even IDs only, each with type ID + 100 and a one-byte payload, so the odd IDs in between are
  // known to be absent.
  for (std::uint32_t id : {2u, 4u, 6u, 8u, 10u, 12u, 14u}) b.add("eor/portal", id, id + 100, {static_cast<std::uint8_t>(id)});
  auto r = open_bytes(b.build());
  ASSERT_TRUE(r);
  for (std::uint32_t id : {2u, 4u, 6u, 8u, 10u, 12u, 14u}) {
    auto e = r->find_entry(id);
    ASSERT_TRUE(e) << id;
    EXPECT_EQ(e->file_id, id);
    EXPECT_EQ(e->type_id, id + 100);
    EXPECT_EQ(r->read_entry_data(*e).value(), Bytes{static_cast<std::uint8_t>(id)});
    EXPECT_TRUE(r->find_entry_with_namespace_id(ns("eor/portal"), id));
  }
  // Probes below the first ID, in gaps, just past the last ID and at the maximum.
  for (std::uint32_t id : {0u, 1u, 3u, 9u, 13u, 15u, 0xFFFFFFFFu}) {
    auto e = r->find_entry(id);
    ASSERT_FALSE(e) << id;
    EXPECT_EQ(e.error().kind(), DatError::Kind::NotFound);
    EXPECT_EQ(e.error().file_id(), id);
  }
  // Each ID exists, but not in this namespace, so the lookup must use the namespace's span.
  EXPECT_FALSE(r->find_entry_with_namespace_id(ns("eor/cell"), 2));
}

// The same file ID in two namespaces makes find_entry ambiguous. It refuses instead of picking
// one, and only the namespaced lookup answers.
TEST(QmaReaderLookup, SeveralNamespacesNeedAnExplicitOne) {
  QmaArchiveBuilder b;
  b.add("eor/cell", 7, 1, {1});
  b.add("eor/portal", 7, 2, {2});
  auto r = open_bytes(b.build());
  ASSERT_TRUE(r);
  auto any = r->find_entry(7);
  ASSERT_FALSE(any);
  EXPECT_EQ(any.error().message(),
            "Other error: QMA v2 archive contains multiple namespaces; explicit namespace lookup is required");
  EXPECT_EQ(r->find_entry_with_namespace_id(ns("eor/cell"), 7).value().type_id, 1u);
  EXPECT_EQ(r->find_entry_with_namespace_id(ns("eor/portal"), 7).value().type_id, 2u);
  EXPECT_FALSE(r->find_entry_with_namespace_id(ns("eor/other"), 7));
  EXPECT_FALSE(r->find_entry_with_namespace_id(ns("eor/cell"), 8));
}

TEST(QmaReaderLookup, SearchStaysInsideTheSpan) {
  // The record right before span B holds the ID looked for: only a search that strays finds it.
  QmaArchiveBuilder b;
  // Spans: A covers IDs 5 and 6, B covers 7 and 9, C covers 8. The probes 6, 8 and 10 lie just
  // outside B.
  b.add("A", 5, 1, {1});
  b.add("A", 6, 1, {1});
  b.add("B", 7, 2, {2});
  b.add("B", 9, 2, {2});
  b.add("C", 8, 3, {3});
  auto r = open_bytes(b.build());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->find_entry_with_namespace_id(ns("B"), 6));
  EXPECT_FALSE(r->find_entry_with_namespace_id(ns("B"), 8));
  EXPECT_FALSE(r->find_entry_with_namespace_id(ns("B"), 10));
  // Below every ID of the first span: no step below position 0.
  EXPECT_FALSE(r->find_entry_with_namespace_id(ns("A"), 1));
  EXPECT_EQ(r->find_entry_with_namespace_id(ns("B"), 9).value().type_id, 2u);
}

TEST(QmaReaderLookup, EmptySpanFindsNothing) {
  QmaArchiveBuilder b;
  b.add("B", 1, 0, {1});
  // Span A is empty and starts at 0, and B also starts at 0. A zero-length span must neither break
  // the contiguity check nor match any ID.
  b.spans = std::vector<QmaSpanRecord>{{qm_test::ns_bytes("A"), 0, 0}, {qm_test::ns_bytes("B"), 0, 1}};
  auto r = open_bytes(b.build());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->find_entry_with_namespace_id(ns("A"), 1));
  EXPECT_TRUE(r->find_entry_with_namespace_id(ns("B"), 1));
}

TEST(QmaReaderLookup, SpanDecidesNotTheRecordsOwnNamespace) {
  QmaArchiveBuilder b;
  b.add("eor/portal", 1, 0, {1});
  // The record's own namespace bytes disagree with the span. The lookup still finds it, and
  // namespace_id() returns the record's own value.
  b.last().ns = qm_test::ns_bytes("other");  // lookups do not look at it
  b.spans = std::vector<QmaSpanRecord>{{qm_test::ns_bytes("eor/portal"), 0, 1}};
  // Record order and namespaces are not checked on opening: the span alone decides.
  auto r = open_bytes(b.build());
  ASSERT_TRUE(r);
  auto e = r->find_entry_with_namespace_id(ns("eor/portal"), 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->namespace_id().value().as_str(), "other");
}

TEST(QmaReaderIndex, ReadEntriesMatchesSingleReadsAndRefusesPositionsPastTheCount) {
  QmaArchiveBuilder b;
  // Payload sizes 0 to 9 give entries of different lengths. Type IDs of i × 3 let each record be
  // matched to its position.
  for (std::uint32_t id = 0; id < 10; ++id) b.add("eor/portal", id, id * 3, filled(id, 1));
  // 120 bytes is room for two 60-byte records, so positions 10 and 11 could be read from the file.
  // Only the count check refuses them.
  b.trailing = Bytes(120, 0);  // room for two more records that are not part of the index
  auto r = open_bytes(b.build());
  ASSERT_TRUE(r);
  auto all = r->read_entries(0, 10);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 10u);
  for (std::uint32_t i = 0; i < 10; ++i) {
    auto one = r->read_entry_at(i);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->file_id, (*all)[i].file_id);
    EXPECT_EQ(one->offset, (*all)[i].offset);
    EXPECT_EQ(one->type_id, i * 3);
  }
  EXPECT_EQ(r->read_entries(3, 4).value().front().file_id, 3u);
  // Zero records starting at the count is an empty read, not an error.
  EXPECT_TRUE(r->read_entries(10, 0).value().empty());

  auto past = r->read_entry_at(10);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "Other error: QMA index position 10 is beyond the 10 index records");
  auto far = r->read_entries(8, 3);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "Other error: QMA index positions 8 to 10 are beyond the 10 index records");
  // 0xFFFFFFFF + 2 wraps in 32 bits, and the range check must still refuse it.
  EXPECT_FALSE(r->read_entries(0xFFFFFFFF, 2));
}

// ---- payloads ----

struct DataCase {
  // One payload case: the stored bytes, the entry flags, the size field given to the builder, and
  // the expected error.
  std::string name;
  Bytes stored;
  std::uint8_t flags;
  std::uint32_t size;
  std::string expect;  // "" when the payload is expected back
};

TEST(QmaReaderData, PlainAndCompressedPayloads) {
  // Runs of 50 equal bytes compress well, so a frame is much shorter than its 5000 bytes.
  const Bytes payload = [] {
    Bytes p(5000);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i / 50) % 7);
    return p;
  }();
  const auto small = filled(100, 3);
  // A frame that yields more than the size field fails to recover, while one that yields less
  // reports the mismatch with the count it actually produced. This holds whether or not the frame
  // states its content size.
  const std::vector<DataCase> cases = {
      {"plain", payload, 0, 5000, ""},
      {"frame without content size", zstd_frame(payload, false), 1, 5000, ""},
      {"frame with content size", zstd_frame(payload, true), 1, 5000, ""},
      {"pruned compressed", zstd_frame(payload, false), 5, 5000, ""},
      {"frame bigger than size", zstd_frame(payload, false), 1, 4999, "Failed to recover compressed file 00000007"},
      {"stated frame bigger than size", zstd_frame(payload, true), 1, 4999, "Failed to recover compressed file 00000007"},
      {"frame smaller than size", zstd_frame(payload, false), 1, 5001,
       "Corruption detected: Decompressed size mismatch for 0x00000007: expected 5001, got 5000"},
      {"stated frame smaller than size", zstd_frame(payload, true), 1, 6000,
       "Corruption detected: Decompressed size mismatch for 0x00000007: expected 6000, got 5000"},
      {"not a frame", small, 1, 100, "Failed to recover compressed file 00000007"},
      {"truncated frame", [&] { auto f = zstd_frame(payload, false); f.pop_back(); return f; }(), 1, 5000,
       "Failed to recover compressed file 00000007"},
      // The frame fills the claimed length with bytes left: they are read, and zstd skips them.
      {"frame then a skippable frame", [&] {
         auto f = zstd_frame(payload, true);
         f.insert(f.end(), {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 'n', 'o', 't', 'e'});
         return f;
       }(), 1, 5000, ""},
      {"frame then another frame", [&] {
         auto f = zstd_frame(payload, false);
         const auto g = zstd_frame(payload, false);
         f.insert(f.end(), g.begin(), g.end());
         return f;
       }(), 1, 5000, "Failed to recover compressed file 00000007"},
      {"empty frame bytes", {}, 1, 0, ""},
      {"empty frame bytes with size", {}, 1, 3,
       "Corruption detected: Decompressed size mismatch for 0x00000007: expected 3, got 0"},
  };
  for (const auto& c : cases) {
    QmaArchiveBuilder b;
    // Every case stores file 7 with the given flags and size field, so every error message names
    // 00000007.
    b.add("eor/portal", 7, 6, c.stored, c.flags, c.size);
    auto r = open_bytes(b.build());
    ASSERT_TRUE(r) << c.name;
    auto e = r->find_entry(7);
    ASSERT_TRUE(e) << c.name;
    auto data = r->read_entry_data(*e);
    if (c.expect.empty()) {
      ASSERT_TRUE(data) << c.name << ": " << data.error().message();
      // Empty stored bytes must decode to an empty buffer; every other passing case must give back
      // the full payload.
      EXPECT_EQ(*data, c.stored.empty() ? Bytes{} : payload) << c.name;
    } else {
      ASSERT_FALSE(data) << c.name;
      EXPECT_EQ(data.error().message(), c.expect) << c.name;
    }
  }
}

TEST(QmaReaderData, UncompressedEntryIgnoresSize) {
  QmaArchiveBuilder b;
  // Flags 0 and 0x04 both store raw bytes. A size field of 1000 or 1 is ignored and the stored
  // bytes come back as they are.
  b.add("eor/portal", 1, 6, {1, 2, 3, 4}, 0, 1000);
  b.add("eor/portal", 2, 6, {1, 2, 3, 4}, 0x04, 1);
  auto r = open_bytes(b.build());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->read_entry_data(r->find_entry(1).value()).value(), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(r->read_entry_data(r->find_entry(2).value()).value(), (Bytes{1, 2, 3, 4}));
}

TEST(QmaReaderData, StoredRangeIsChecked) {
  QmaArchiveBuilder b;
  b.add("eor/portal", 0xAB, 6, {1, 2, 3});
  const auto bytes = b.build();
  auto r = open_bytes(bytes);
  ASSERT_TRUE(r);
  auto e = r->find_entry(0xAB).value();

  // The reader takes the entry as given, so a forged offset checks that offset + comp_size is
  // tested for wrap before the bounds check.
  e.offset = UINT64_MAX - 1;
  e.comp_size = 10;
  EXPECT_EQ(r->read_entry_data(e).error().message(),
            "Corruption detected: Entry offset overflow for 0x000000AB: offset 18446744073709551614 + comp_size 10");
  // Ends one byte past the file.
  e.offset = bytes.size() - 2;
  e.comp_size = 3;
  EXPECT_EQ(r->read_entry_data(e).error().message(),
            fmt::format("Corruption detected: Entry range out of bounds for 0x000000AB: offset {} + comp_size 3 > "
                        "file_len {}",
                        bytes.size() - 2, bytes.size()));
  e.offset = bytes.size() - 3;  // ends exactly at the end: fine
  EXPECT_TRUE(r->read_entry_data(e));
}

// A frame whose header claims 4 GiB but whose body holds one 16-byte block.
Bytes lying_frame() {
  Bytes f{0x28, 0xB5, 0x2F, 0xFD, 0xA0, 0xFF, 0xFF, 0xFF, 0xFF};  // single segment, 4-byte content size
  const std::uint32_t block = 1u | (1u << 1) | (16u << 3);            // last, RLE, 16 bytes
  // The 3-byte block header is written low byte first.
  f.push_back(static_cast<std::uint8_t>(block));
  f.push_back(static_cast<std::uint8_t>(block >> 8));
  f.push_back(static_cast<std::uint8_t>(block >> 16));
  f.push_back('z');
  return f;
}

// Peak resident set size of this process; on Linux ru_maxrss is in kibibytes.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// std::_Exit skips exit handlers, so the coverage counts are written explicitly first. The weak
// symbol is null when the profile runtime is not linked.
[[noreturn]] void exit_counted(int status) {
  if (__llvm_profile_write_file) __llvm_profile_write_file();
  std::_Exit(status);
}

// Runs in a child process so the peak memory seen is this check's alone.
void expect_small_failure(const Bytes& stored, const std::string& message) {
  // Exit code 0 only when the read fails with the expected message and peak memory grew by less
  // than 64 MiB. Code 2 means a wrong result and code 3 means too much memory.
  EXPECT_EXIT(
      {
        QmaArchiveBuilder b;
        b.add("eor/portal", 9, 6, stored, 0x01, 0xFFFFFFFFu);
        auto r = open_bytes(b.build());
        const long before = peak_rss_kib();
        auto data = r->read_entry_data(r->find_entry(9).value());
        const long grown_kib = peak_rss_kib() - before;
        if (data || data.error().message() != message) exit_counted(2);
        exit_counted(grown_kib < 64 * 1024 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "")
      << message;
}

TEST(QmaReaderData, CorruptFourGibClaimFailsWithoutAllocatingIt) {
  // No content size in the frame: the claim is bounded by what the blocks can produce.
  expect_small_failure(zstd_frame(filled(10, 1), false),
                       "Corruption detected: Decompressed size mismatch for 0x00000009: expected 4294967295, got 10");
  // A correct content size that disagrees with the claim.
  expect_small_failure(zstd_frame(filled(10, 1), true),
                       "Corruption detected: Decompressed size mismatch for 0x00000009: expected 4294967295, got 10");
  // A frame header that agrees with the claim but cannot back it.
  expect_small_failure(lying_frame(), "Failed to recover compressed file 00000009");
  // Bytes that are not a zstd frame at all, under the same 4 GiB claim.
  expect_small_failure(filled(64, 9), "Failed to recover compressed file 00000009");
}

TEST(QmaReaderData, LargeFrameWithoutContentSizeGrowsToItsLength) {
  // 20 MiB of a repeating pattern: more than the first attempt's buffer, so the output grows.
  Bytes payload(20u << 20);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i % 251);
  QmaArchiveBuilder b;
  b.add("eor/portal", 1, 6, zstd_frame(payload, false), 1, static_cast<std::uint32_t>(payload.size()));
  // A size field one byte short of the real output must fail recovery even after the buffer has
  // grown.
  b.add("eor/portal", 2, 6, zstd_frame(payload, false), 1, static_cast<std::uint32_t>(payload.size() - 1));
  auto r = open_bytes(b.build());
  ASSERT_TRUE(r);
  auto data = r->read_entry_data(r->find_entry(1).value());
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_TRUE(*data == payload);
  EXPECT_EQ(r->read_entry_data(r->find_entry(2).value()).error().message(), "Failed to recover compressed file 00000002");
}

}  // namespace

namespace {

// Damages a valid three-entry archive 1500 times, with plain and compressed payloads and both
// kinds of frame. Each damaged copy that still opens is fully read and searched; the test fails
// only on a crash or if too few copies open.
TEST(QmaReaderRobustness, DamagedArchivesGiveErrorsNotCrashes) {
  QmaArchiveBuilder b;
  Bytes payload(3000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i / 100);
  b.add("eor/cell", 1, 1, zstd_frame(payload, false), 1, 3000);
  b.add("eor/portal", 2, 2, {1, 2, 3});
  b.add("eor/portal", 9, 2, zstd_frame(payload, true), 1, 3000);
  const Bytes good = b.build();
  std::uint32_t state = 12345;
  // A 32-bit linear congruential generator with a fixed seed, so every round repeats exactly.
  auto next = [&] { return state = state * 1103515245u + 12345u; };
  int opened = 0;
  for (int round = 0; round < 1500; ++round) {
    Bytes bad = good;
    const int flips = 1 + static_cast<int>(next() % 4);
    // Overwrites 1 to 4 random positions with bits from higher up in the generator's output.
    for (int f = 0; f < flips; ++f) bad[next() % bad.size()] = static_cast<std::uint8_t>(next() >> 16);
    // Every tenth round also cuts the file to a random shorter length, possibly to zero bytes.
    if (round % 10 == 0) bad.resize(next() % bad.size());
    auto r = open_bytes(bad);
    if (!r) continue;
    ++opened;
    // Reads every index record and, when that works, its payload, so corrupt offsets, sizes and
    // frames reach the payload checks.
    for (std::uint32_t i = 0; i < r->entry_count(); ++i) {
      auto e = r->read_entry_at(i);
      if (e) (void)r->read_entry_data(*e);
    }
    // Looks up a fixed set of IDs in every span that opened, including 0 and 0xFFFFFFFF.
    for (const auto& span : r->spans())
      for (std::uint32_t id : {0u, 1u, 2u, 9u, 0xFFFFFFFFu}) (void)r->find_entry_with_namespace_id(span.ns, id);
  }
  EXPECT_GT(opened, 100);  // most damage lands in payloads and still opens
}

}  // namespace
