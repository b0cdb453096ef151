/*
 * Table-driven checks of four helpers: parsing an id from text, quoting and displaying paths for
 * messages, labelling file type ids, and classifying entry ids by dataset kind. Each table row
 * pairs an input with the exact value or error message expected. The dataset kind comes from three
 * header fields and then decides how an entry id is classified, so the last test ties the two
 * together.
 */
#include <gtest/gtest.h>

#include "quillmere_dat/provider.hpp"
#include "quillmere_dat/quoting.hpp"
#include "type_label.hpp"
#include "quillmere_dat/file_type.hpp"

namespace {

// Text without a 0x prefix is read as decimal when it has only digits and as hex when it has a
// letter: "10" gives 10, "1A" gives 26, and "00000010" gives 10. Surrounding blanks are trimmed
// and a "+" is accepted, even after the prefix. Overflow, a bare prefix, a minus sign or a lone
// "+" fail with the messages listed.
TEST(ParseIdAuto, Table) {
  struct Case {
    const char* text;
    std::uint32_t value;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"10", 10, nullptr},
      {"1A", 26, nullptr},
      {"0x10", 16, nullptr},
      {"0X10", 16, nullptr},
      {"  0x1a \t", 26, nullptr},
      {"00000010", 10, nullptr},
      {"FFFFFFFF", 0xFFFFFFFF, nullptr},
      {"4294967295", 0xFFFFFFFF, nullptr},
      {"+7", 7, nullptr},
      {"0x+1f", 0x1F, nullptr},
      {"4294967296", 0, "number too large to fit in target type"},
      {"0x100000000", 0, "number too large to fit in target type"},
      {"0x", 0, "cannot parse integer from empty string"},
      {"", 0, "cannot parse integer from empty string"},
      {"   ", 0, "cannot parse integer from empty string"},
      {"-1", 0, "invalid digit found in string"},
      {"xyz", 0, "invalid digit found in string"},
      {"0xg", 0, "invalid digit found in string"},
      {"+", 0, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = quillmere_dat::parse_id_auto(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.value) << c.text;
    }
  }
}

TEST(Quoting, DebugFormEscapes) {
  EXPECT_EQ(quillmere_dat::quoted("out/a b.bin"), "\"out/a b.bin\"");
  EXPECT_EQ(quillmere_dat::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quillmere_dat::quoted("t\tn\n\x1b"), "\"t\\tn\\n\\u{1b}\"");
  EXPECT_EQ(quillmere_dat::quoted("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(quillmere_dat::quoted("bad\xFF"), "\"bad\\xff\"");
  EXPECT_EQ(quillmere_dat::display("bad\xFF.json"), "bad\xEF\xBF\xBD.json");
}

// Sequences of every UTF-8 length pass through; overlong forms, surrogates, code points past
// U+10FFFF, cut and broken sequences are each shown byte by byte (quoted) or as U+FFFD (display).
TEST(Quoting, EveryUtf8LengthAndEveryInvalidSequence) {
  struct Case {
    std::string path, quoted, display;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xE2\x82\xAC \xF0\x9F\x98\x80\"", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("a\rb\0c\x7F", 6), "\"a\\rb\\0c\\u{7f}\"", std::string("a\rb\0c\x7F", 6)},
      {"\xC2\x85", "\"\\u{85}\"", "\xC2\x85"},                                 // a C1 control
      {"\xC0\xAF", "\"\\xc0\\xaf\"", fffd + fffd},                             // overlong '/'
      {"\xE0\x80\xAF", "\"\\xe0\\x80\\xaf\"", fffd + fffd + fffd},             // overlong, 3 bytes
      {"\xF0\x80\x80\xAF", "\"\\xf0\\x80\\x80\\xaf\"", fffd + fffd + fffd + fffd},
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\"", fffd + fffd + fffd},             // a surrogate
      {"\xF4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\"", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"a\xE2\x82", "\"a\\xe2\\x82\"", "a" + fffd + fffd},                     // cut at the end
      {"\xE2(x", "\"\\xe2(x\"", fffd + "(x"},                                  // not a continuation
      {"\xF8\x88\x80\x80\x80", "\"\\xf8\\x88\\x80\\x80\\x80\"", fffd + fffd + fffd + fffd + fffd},
  };
  for (const auto& c : cases) {
    // The expected quoted form names the failing row, since several rows can share one display
    // form.
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quillmere_dat::quoted(c.path), c.quoted);
    EXPECT_EQ(quillmere_dat::display(c.path), c.display);
  }
}

TEST(FileType, LabelsAndClassification) {
  using quillmere_dat::DatDatasetKind;
  using quillmere_dat::DatFileEntry;
  using T = quillmere_dat::DatFileType;
  // A label is a name followed by the id in eight hex digits. Ids without a name are Unknown and
  // 0xFFFFFF00 is Custom.
  EXPECT_EQ(dat_tool::format_type_label(0x0A), "Audio (WAV) (0x0000000A)");
  EXPECT_EQ(dat_tool::format_type_label(0), "Unknown (0x00000000)");
  EXPECT_EQ(dat_tool::format_type_label(7), "Unknown (0x00000007)");
  EXPECT_EQ(dat_tool::format_type_label(0xFE01), "Iteration (Metadata) (0x0000FE01)");
  EXPECT_EQ(dat_tool::format_type_label(0xFFFFFF00), "Custom (0xFFFFFF00)");
  EXPECT_EQ(dat_tool::format_type_label(6), "Texture (DDS/JPG) (0x00000006)");

  struct Case {
    std::uint32_t id;
    DatDatasetKind kind;
    T want;
  };
  // In a Portal database the high byte decides the type. In a Cell database the low 16 bits decide
  // it: FFFF is a landblock, FFFE its info, 0x0100 and up an indoor cell, and anything lower
  // Unknown. 0xFFFF0001 is Iteration in every kind. In NotRetail an ending of FFFF or FFFE wins
  // over a texture high byte. A known high byte wins over the indoor-cell range, and an unknown
  // high byte falls back to the cell rule.
  const std::vector<Case> cases = {
      {0x06000001, DatDatasetKind::Portal, T::Texture},
      {0x07000001, DatDatasetKind::Portal, T::Texture},
      {0x0B000001, DatDatasetKind::Portal, T::Unknown},
      {0x0E00000E, DatDatasetKind::Portal, T::Table},
      {0x78000000, DatDatasetKind::Portal, T::DatabaseProperties},
      {0x79000000, DatDatasetKind::Portal, T::Unknown},
      {0x00000001, DatDatasetKind::Portal, T::Unknown},
      {0x12340000 | 0xFFFF, DatDatasetKind::Cell, T::Landblock},
      {0x1234FFFE, DatDatasetKind::Cell, T::LandblockInfo},
      {0x12340100, DatDatasetKind::Cell, T::IndoorCell},
      {0x12340000, DatDatasetKind::Cell, T::Unknown},
      {0x06000000, DatDatasetKind::Cell, T::Unknown},
      {0xFFFF0001, DatDatasetKind::Cell, T::Iteration},
      {0xFFFF0001, DatDatasetKind::Portal, T::Iteration},
      {0xFFFF0001, DatDatasetKind::NotRetail, T::Iteration},
      {0xFFFF0002, DatDatasetKind::Cell, T::IndoorCell},
      {0x0600FFFF, DatDatasetKind::NotRetail, T::Landblock},
      {0x06000100, DatDatasetKind::NotRetail, T::Texture},
      {0xAA000100, DatDatasetKind::NotRetail, T::IndoorCell},
      {0xAA000000, DatDatasetKind::NotRetail, T::Unknown},
      {0x0100FFFE, DatDatasetKind::NotRetail, T::LandblockInfo},
      {0x0100FFFE, DatDatasetKind::OtherRetail, T::Model},
  };
  for (const auto& c : cases) {
    DatFileEntry e;
    e.id = c.id;
    EXPECT_EQ(e.file_type_in_dat(c.kind), c.want) << std::hex << c.id;
  }
  quillmere_dat::DatHeader h;
  // One header is reused; each call overwrites magic, block size and dataset before asking for the
  // kind.
  auto kind = [&](std::uint32_t magic, std::uint32_t bs, std::uint32_t ds) {
    h.magic = magic, h.block_size = bs, h.dataset = ds;
    return quillmere_dat::dataset_kind(h);
  };
  // Only magic 0x5442 is retail. With it, 1024-byte blocks and dataset 1 give Portal, 256 and 2
  // give Cell, and the other pairs tried give OtherRetail.
  EXPECT_EQ(kind(0x5442, 1024, 1), DatDatasetKind::Portal);
  EXPECT_EQ(kind(0x5442, 256, 2), DatDatasetKind::Cell);
  EXPECT_EQ(kind(0x5442, 1024, 2), DatDatasetKind::OtherRetail);
  EXPECT_EQ(kind(0x5442, 256, 1), DatDatasetKind::OtherRetail);
  EXPECT_EQ(kind(0x5442, 4096, 1), DatDatasetKind::OtherRetail);
  EXPECT_EQ(kind(0x1234, 1024, 1), DatDatasetKind::NotRetail);
}

}  // namespace
