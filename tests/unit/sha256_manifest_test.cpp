// SHA-256 through libcrypto, and manifests in sha256sum's format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container_fixtures.hpp"
#include "quillmere_dat/manifest.hpp"
#include "quillmere_dat/sha256.hpp"
#include "run_program.hpp"

namespace {

using quillmere_dat::parse_manifest;
using quillmere_dat::Sha256;
using quillmere_dat::to_hex;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters of a string view into a byte vector, so text literals can be hashed.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string hex_of(std::span<const std::uint8_t> data) {
  // Hashes the data in one call. On failure the EXPECT records a nonfatal failure carrying the
  // error text, and the empty string returned makes the caller's comparison fail too, instead of
  // dereferencing a missing digest.
  auto d = quillmere_dat::sha256(data);
  EXPECT_TRUE(d) << d.error().message();
  return d ? to_hex(*d) : "";
}

TEST(Sha256, PublishedVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  // Each pair is an input text and its expected lowercase hex digest. The text is streamed into
  // the failure message so a mismatch shows which case broke.
  for (const auto& [text, digest] : cases) EXPECT_EQ(hex_of(bytes_of(text)), digest) << text;
}

TEST(Sha256, PiecesAndReuseGiveTheOneShotDigest) {
  // 100'003 bytes leave a partial last piece for every piece size above 1. For example, 63 × 1587
  // = 99981 leaves 22 bytes, and 4096 × 24 = 98304 leaves 1699.
  const Bytes data = qm_test::noise(100'003, 7);
  const std::string whole = hex_of(data);
  // One hasher serves every piece size below, so the loop also checks that finish leaves it ready
  // for a new message.
  auto hasher = Sha256::create();
  ASSERT_TRUE(hasher);
  // Pieces of awkward sizes, then the same hasher again for a second payload and a third.
  for (std::size_t piece : {1u, 63u, 64u, 65u, 4096u}) {
    // The min trims the last piece to what remains, so the subspan never runs past the end of the
    // data.
    for (std::size_t at = 0; at < data.size(); at += piece)
      hasher->update(std::span(data).subspan(at, std::min(piece, data.size() - at)));
    auto d = hasher->finish();
    ASSERT_TRUE(d);
    EXPECT_EQ(to_hex(*d), whole) << piece;
  }
  // A finish straight after a finish, with no update between, must give the digest of empty input:
  // the same value as the first published vector.
  auto empty = hasher->finish();
  ASSERT_TRUE(empty);
  EXPECT_EQ(to_hex(*empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A hasher moved mid-stream goes on where it was; the one it leaves behind reports an error
// when finished instead of touching freed state.
TEST(Sha256, AMovedHasherKeepsItsStateAndTheOneLeftBehindFailsCleanly) {
  auto a = quillmere_dat::Sha256::create();
  auto b = quillmere_dat::Sha256::create();
  ASSERT_TRUE(a && b);
  a->update(bytes_of("a"));
  b->update(bytes_of("unrelated"));
  *b = std::move(*a);
  // After the move assignment above, b has dropped its own "unrelated" input and carries a's
  // state, so "a" followed by "bc" must hash as "abc".
  b->update(bytes_of("bc"));
  auto d = b->finish();
  ASSERT_TRUE(d);
  EXPECT_EQ(to_hex(*d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // a is now moved-from. Updating it must do nothing harmful, and finishing it must return an
  // error with exactly this message rather than a digest.
  a->update(bytes_of("x"));
  auto left = a->finish();
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().message(), "Other error: SHA-256 failed in libcrypto: no SHA-256 implementation");
}

TEST(Sha256, AgreesWithSha256sum) {
  // The comparison needs the external program; when the helper reports it missing, the test is
  // skipped rather than failed.
  if (!qm_test::have_program("sha256sum")) GTEST_SKIP() << "sha256sum is not installed";
  const Bytes data = qm_test::noise(70'000, 3);
  // The data goes in on standard input. sha256sum then prints the digest, two spaces, "-" for
  // stdin and a line feed, as the expectation below spells out.
  auto r = qm_test::run_program({"sha256sum"}, std::string(data.begin(), data.end()));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, hex_of(data) + "  -\n");
}

TEST(Sha256Hex, ParsesEitherCaseAndNothingElse) {
  const std::string lower = hex_of(bytes_of("abc"));
  std::string upper = lower;
  // Each char is cast to unsigned char first, because std::toupper on a negative char value is
  // undefined.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(quillmere_dat::parse_sha256_hex(lower), quillmere_dat::parse_sha256_hex(upper));
  // Parsing must succeed, and to_hex always writes lowercase, so the uppercase text comes back as
  // the lowercase form. The loop rejects 63 digits, 65 digits, a non-hex first digit, a leading
  // space and an empty string.
  ASSERT_TRUE(quillmere_dat::parse_sha256_hex(lower));
  EXPECT_EQ(to_hex(*quillmere_dat::parse_sha256_hex(upper)), lower);
  for (const std::string& bad : {lower.substr(1), lower + "0", "g" + lower.substr(1), " " + lower.substr(1), std::string()})
    EXPECT_FALSE(quillmere_dat::parse_sha256_hex(bad)) << bad;
}

TEST(Manifest, LinesEscapeWhatSha256sumEscapes) {
  // A digest parsed from 64 'a' digits; its hex form is the string a below.
  const auto d = *quillmere_dat::parse_sha256_hex(std::string(64, 'a'));
  const std::string a(64, 'a');
  // A plain line is the hex digest, two spaces and the name as given; slashes are not escaped.
  EXPECT_EQ(quillmere_dat::manifest_line(d, "06000001.6"), a + "  06000001.6");
  EXPECT_EQ(quillmere_dat::manifest_line(d, "eor_portal/06000001.6"), a + "  eor_portal/06000001.6");
  // A newline or backslash in the name marks the whole line with a leading backslash, and the name
  // carries \n or a doubled backslash instead.
  EXPECT_EQ(quillmere_dat::manifest_line(d, "a\nb/1.6"), "\\" + a + "  a\\nb/1.6");
  EXPECT_EQ(quillmere_dat::manifest_line(d, "a\\b/1.6"), "\\" + a + "  a\\\\b/1.6");
}

TEST(Manifest, ParsesWhatItWritesAndWhatSha256sumAccepts) {
  const std::string a(64, 'a'), b(64, 'B');
  // Four lines: an escaped name; an uppercase digest in binary mode ('*' after one space) ending
  // in CRLF; a name containing a space; and a name starting with a backslash on an unmarked line.
  const std::string text = quillmere_dat::manifest_line(*quillmere_dat::parse_sha256_hex(a), "x\ny/1.6") + "\n" + b +
                           " *binary.6\r\n" + a + "  with space.1\n" + a + "  \\plain.1";  // no final line feed
  auto m = parse_manifest(text, "m.sha256");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 4u);
  // Line numbers count from 1 and are kept per entry, so duplicates and errors can point back at
  // them.
  EXPECT_EQ(m->at("x\ny/1.6").line, 1u);
  // The uppercase 'B' digest reads back as lowercase 'b' through to_hex.
  EXPECT_EQ(to_hex(m->at("binary.6").digest), std::string(64, 'b'));
  EXPECT_EQ(m->at("binary.6").line, 2u);
  EXPECT_EQ(m->at("with space.1").line, 3u);
  EXPECT_EQ(m->at("\\plain.1").line, 4u);  // not escaped: the line does not start with a backslash
  // Empty text is an empty manifest, not an error.
  EXPECT_TRUE(parse_manifest("", "m")->empty());
  // The other escapes sha256sum writes: a backslash, and a carriage return in a name.
  auto escaped = parse_manifest("\\" + a + "  back\\\\slash\\rreturn.6\n", "m");
  ASSERT_TRUE(escaped) << escaped.error().message();
  EXPECT_TRUE(escaped->contains("back\\slash\rreturn.6"));
  // ...and what it writes for that name reads back to it.
  const std::string name = "a\\b\nc.6";
  // A name containing both a backslash and a newline survives a write followed by a parse.
  EXPECT_TRUE(parse_manifest(quillmere_dat::manifest_line(*quillmere_dat::parse_sha256_hex(a), name), "m")->contains(name));
}

TEST(Manifest, AMalformedLineIsRefusedByNumber) {
  const std::string a(64, 'a');
  const std::string good = a + "  1.6\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {good + "\n", "Line 2 of \"m.sha256\" is not a SHA-256 digest, two spaces and a path"},
      {good + a + " 1.6\n", "Line 2 of \"m.sha256\" is not a SHA-256 digest, two spaces and a path"},
      {good + a + "  \n", "Line 2 of \"m.sha256\" is not a SHA-256 digest, two spaces and a path"},
      {a.substr(1) + "   1.6\n", "Line 1 of \"m.sha256\" is not a SHA-256 digest, two spaces and a path"},
      {"z" + a.substr(1) + "  1.6\n", "Line 1 of \"m.sha256\" is not a SHA-256 digest, two spaces and a path"},
      {good + good + "\\" + a + "  bad\\tescape\n", "Line 2 of \"m.sha256\" names \"1.6\" again (first on line 1)"},
      {good + "\\" + a + "  bad\\tescape\n", "Line 2 of \"m.sha256\" is not a SHA-256 digest, two spaces and a path"},
      {good + "SHA256 (1.6) = " + a + "\n", "Line 2 of \"m.sha256\" is not a SHA-256 digest, two spaces and a path"},
  };
  for (const auto& [text, message] : cases) {
    auto m = parse_manifest(text, "m.sha256");
    ASSERT_FALSE(m) << text;
    // The chain must equal exactly one message, so the parser adds no outer context of its own.
    EXPECT_EQ(m.error().chain, std::vector<std::string>{message}) << text;
  }
}

}  // namespace
