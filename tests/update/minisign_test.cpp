/*
 * Tests Minisign checking with keys and signatures made by the minisign tool through the
 * `MinisignKey` fixture. `verify_package_signature` takes the configured key as Base64 of the
 * whole key file, the signature as Base64 of the whole signature file, and the package bytes.
 * `parse_minisign_signature` exposes the algorithm flag and the trusted comment. The parameterized
 * tests run every case with both prehashed and legacy signatures. The other tests feed in
 * malformed keys, malformed signature files and bad Base64, all of which must be refused.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include "update_test_fixtures.h"

namespace tracker {
namespace {

using testing::MinisignKey;
using Algorithm = MinisignKey::Algorithm;

// The last byte is part of the `end` tail, so the tamper test at `size() - 1` changes the final
// byte of the package.
const std::string kPackage = std::string(
                                 "\x7F"
                                 "ELF\x02\x01\x01",
                                 7) +
                             std::string(300, '\xAB') + "end";

// Rewrites line `index` (from 0) of a signature file.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Lines are kept without their line feeds. A final line feed ends the loop without adding an
  // empty line, because `start` then equals the size.
  while (start < file.size()) {
    std::size_t nl = file.find('\n', start);
    lines.push_back(file.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // `at()` throws when the index is past the last line.
  lines.at(index) = line;
  std::string out;
  // Every line gets a line feed, so a file that lacked a final one gains it.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string line_of(const std::string& file, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

// Each key is made by running `minisign -G`, so the two pairs are created once per suite and freed
// in `TearDownTestSuite`. `other_` is an independent second pair.
class MinisignTest : public ::testing::TestWithParam<Algorithm> {
 protected:
  static void SetUpTestSuite() {
    key_ = new MinisignKey();
    other_ = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  static MinisignKey* key_;
  static MinisignKey* other_;
};
MinisignKey* MinisignTest::key_ = nullptr;
MinisignKey* MinisignTest::other_ = nullptr;

TEST_P(MinisignTest, AcceptsThePackageItSigned) {
  // A tab inside the trusted comment must come back unchanged from parsing.
  std::string sig = key_->sign_file(kPackage, GetParam(), "timestamp:1797322983\tfile:tracker");
  auto parsed = parse_minisign_signature(sig);
  ASSERT_TRUE(parsed.ok()) << parsed.error_text();
  EXPECT_EQ(parsed->prehashed, GetParam() == Algorithm::Prehashed);
  EXPECT_EQ(parsed->trusted_comment, "timestamp:1797322983\tfile:tracker");
  // `sign_file` returns the raw file, so it is Base64-encoded here, while `pubkey_base64` is
  // already encoded.
  auto verified = verify_package_signature(key_->pubkey_base64(), encode_base64(sig), kPackage);
  EXPECT_TRUE(verified.ok()) << verified.error_text();
}

TEST_P(MinisignTest, RefusesATamperedByteAndATruncatedPackage) {
  std::string sig = key_->sign_base64(kPackage, GetParam());
  // The lowest bit is flipped at the first byte, at byte 5 and at the last byte. The package is
  // then also cut by one byte and extended by one.
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, kPackage.size() - 1}) {
    std::string tampered = kPackage;
    tampered[at] = static_cast<char>(tampered[at] ^ 0x01);
    EXPECT_FALSE(verify_package_signature(key_->pubkey_base64(), sig, tampered).ok()) << at;
  }
  EXPECT_FALSE(verify_package_signature(key_->pubkey_base64(), sig, kPackage.substr(1)).ok());
  EXPECT_FALSE(verify_package_signature(key_->pubkey_base64(), sig, kPackage + "x").ok());
}

TEST_P(MinisignTest, RefusesASignatureOfAnotherKey) {
  std::string sig = other_->sign_base64(kPackage, GetParam());
  auto verified = verify_package_signature(key_->pubkey_base64(), sig, kPackage);
  ASSERT_FALSE(verified.ok());
  EXPECT_NE(verified.error_text().find("different key"), std::string::npos) << verified.error_text();
}

TEST_P(MinisignTest, RefusesAnotherKeyCarryingTheSignersKeyId) {
  // The other key's bytes under this key's id: the id matches, the signature must not.
  auto mine = decode_base64(line_of(key_->public_key_file(), 1));
  auto theirs = decode_base64(line_of(other_->public_key_file(), 1));
  ASSERT_TRUE(mine.ok() && theirs.ok());
  // This keeps the first 10 decoded bytes of this key and the rest of the other key. The id check
  // passes, only the signature check can fail, and so the exact generic error text is expected.
  std::string forged = mine->substr(0, 10) + theirs->substr(10);
  std::string file = "untrusted comment: forged\n" + encode_base64(forged) + "\n";
  std::string sig = key_->sign_base64(kPackage, GetParam());
  auto verified = verify_package_signature(encode_base64(file), sig, kPackage);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error_text(), "signature verification failed");
}

TEST_P(MinisignTest, RefusesAnEditedTrustedComment) {
  std::string sig = key_->sign_file(kPackage, GetParam(), "timestamp:1 file:tracker");
  std::string edited = with_line(sig, 2, "trusted comment: timestamp:2 file:tracker");
  auto verified = verify_package_signature(key_->pubkey_base64(), encode_base64(edited), kPackage);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error_text(), "the trusted comment of the signature does not verify");
}

TEST_P(MinisignTest, RefusesASwitchedAlgorithmMarker) {
  // "Ed" <-> "ED" flips what the signature is over; the bytes of the signature stay the same.
  std::string sig = key_->sign_file(kPackage, GetParam());
  // Byte 1 of the decoded signature line is the second letter of the marker, and toggling it
  // between D and d switches ED and Ed.
  auto raw = decode_base64(line_of(sig, 1));
  ASSERT_TRUE(raw.ok());
  (*raw)[1] = (*raw)[1] == 'D' ? 'd' : 'D';
  std::string switched = with_line(sig, 1, encode_base64(*raw));
  EXPECT_FALSE(verify_package_signature(key_->pubkey_base64(), encode_base64(switched), kPackage).ok());
}

INSTANTIATE_TEST_SUITE_P(BothAlgorithms, MinisignTest,
                         ::testing::Values(Algorithm::Prehashed, Algorithm::Legacy),
                         [](const ::testing::TestParamInfo<Algorithm>& p) {
                           // Test names end in the marker: ED for prehashed, Ed for legacy.
                           return p.param == Algorithm::Prehashed ? "ED" : "Ed";
                         });

TEST(MinisignConfiguredKey, MalformedKeysRefuseEveryPackage) {
  MinisignKey key;
  std::string sig = key.sign_base64(kPackage, Algorithm::Prehashed);
  std::string file = key.public_key_file();
  std::string key_line = line_of(file, 1);
  auto raw = decode_base64(key_line);
  ASSERT_TRUE(raw.ok());
  std::string other_algorithm = "EX" + raw->substr(2);
  // Each configured key text is malformed in one way and must refuse a correctly signed package.
  // This includes a trailing line feed after valid Base64, and the key line sent without its
  // comment line or outer Base64.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not Base64", "not base64!"},
      {"Base64 with a line feed", encode_base64(file) + "\n"},
      {"one line", encode_base64(key_line + "\n")},
      {"no comment marker", encode_base64("comment\n" + key_line + "\n")},
      {"three lines", encode_base64(file + "extra\n")},
      {"short key", encode_base64("untrusted comment: x\n" + encode_base64(raw->substr(0, 41)) + "\n")},
      {"other algorithm", encode_base64("untrusted comment: x\n" + encode_base64(other_algorithm) + "\n")},
      {"the bare key line", key_line},
  };
  for (const auto& [what, configured] : cases) {
    auto verified = verify_package_signature(configured, sig, kPackage);
    EXPECT_FALSE(verified.ok()) << what;
  }
  // The same key, encoded correctly, verifies, so every failure above comes from the key text
  // alone.
  EXPECT_TRUE(verify_package_signature(encode_base64(file), sig, kPackage).ok());
}

TEST(MinisignSignatureText, MalformedSignaturesAreRefused) {
  MinisignKey key;
  std::string sig = key.sign_file(kPackage, Algorithm::Prehashed);
  // The three-line case cuts the text at the line feed before the last line. The short global
  // signature is 63 bytes.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not Base64", "%%%"},
      {"three lines", sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1)},
      {"no untrusted comment", with_line(sig, 0, "comment: x")},
      {"no trusted comment", with_line(sig, 2, "comment: x")},
      {"short signature line", with_line(sig, 1, encode_base64("ED12345678"))},
      {"short global signature", with_line(sig, 3, encode_base64(std::string(63, 'a')))},
      {"broken global signature", with_line(sig, 3, "!!")},
  };
  for (const auto& [what, text] : cases) {
    auto verified = verify_package_signature(key.pubkey_base64(), encode_base64(text), kPackage);
    EXPECT_FALSE(verified.ok()) << what;
  }
}

// Decoding is strict: padding is required, and spaces or bytes after the padding are refused.
TEST(MinisignBase64, StrictDecoding) {
  EXPECT_EQ(decode_base64("aGVsbG8=").value(), "hello");
  EXPECT_EQ(encode_base64("hello"), "aGVsbG8=");
  EXPECT_FALSE(decode_base64("aGVsbG8").ok());
  EXPECT_FALSE(decode_base64("aGVs bG8=").ok());
  EXPECT_FALSE(decode_base64("aGVsbG8=x").ok());
}

}  // namespace
}  // namespace tracker
