/*
 * Tests version parsing and ordering. `parse_semver` accepts semantic versions after any number of
 * leading lower-case v's, and `text()` gives the normal form without them. `compare_semver`
 * returns a value whose sign orders two versions. Build metadata takes part in the ordering: a
 * version with a build ranks above the same version without one.
 */
#include "update/semver.h"

#include <gtest/gtest.h>

namespace tracker {
namespace {

// Returns 99 when either side fails to parse, after recording that failure, so a parse error can
// never pass as an ordering.
int cmp(const char* a, const char* b) {
  auto x = parse_semver(a);
  auto y = parse_semver(b);
  EXPECT_TRUE(x.ok()) << a;
  EXPECT_TRUE(y.ok()) << b;
  if (!x || !y) return 99;
  return compare_semver(*x, *y);
}

struct OrderCase {
  const char* offered;
  // For example, `0.1.4+1` gives 1 and `0.1.3+999` gives -1, because the build only matters once
  // the core versions are equal.
  int against_running;  // sign of compare(offered, "0.1.4")
};

TEST(SemverOrder, OfferedVersionsAgainstTheRunningOne) {
  const OrderCase cases[] = {
      {"0.1.4", 0},  {"v0.1.4", 0},        {"0.1.4+1", 1},    {"0.1.4-beta", -1}, {"0.1.5-beta", 1},
      {"0.1.5", 1},  {"0.1.3", -1},        {"0.2.0", 1},      {"1.0.0", 1},       {"0.0.99", -1},
      {"0.1.10", 1}, {"0.1.4-rc.1+b", -1}, {"0.1.3+999", -1}, {"vv0.1.5", 1},
  };
  for (const auto& c : cases) {
    int got = cmp(c.offered, "0.1.4");
    // `(got > 0) - (got < 0)` reduces any result to -1, 0 or 1, so only the sign is compared.
    EXPECT_EQ((got > 0) - (got < 0), c.against_running) << c.offered;
  }
}

TEST(SemverOrder, PreReleaseAndBuildPrecedence) {
  // Each version ranks strictly below the next.
  const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                         "1.0.0+1",      "1.0.0+2",       "1.0.0+10",         "1.0.0+10.a",
                         "1.0.0+a",      "1.0.0+b"};
  // The chain shows that numeric identifiers compare as numbers (beta.2 < beta.11, +2 < +10) and
  // that numbers rank below words (alpha.1 < alpha.beta, +10.a < +a). A longer list with an equal
  // prefix ranks higher (alpha < alpha.1, +10 < +10.a).
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_LT(cmp(chain[i], chain[i + 1]), 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(cmp(chain[i + 1], chain[i]), 0) << chain[i + 1] << " > " << chain[i];
  }
  EXPECT_EQ(cmp("1.0.0-rc.1+x", "1.0.0-rc.1+x"), 0);
  // A build on a pre-release also ranks the version higher.
  EXPECT_LT(cmp("1.0.0-rc.1", "1.0.0-rc.1+x"), 0);
}

TEST(SemverParse, NormalFormDropsLeadingVs) {
  // The largest 64-bit unsigned value is a valid major version, and its normal form keeps it digit
  // for digit.
  const std::pair<const char*, const char*> cases[] = {
      {"v0.1.5", "0.1.5"},
      {"vvv1.2.3-beta.1+build.7", "1.2.3-beta.1+build.7"},
      {"0.1.4+1", "0.1.4+1"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
  };
  for (const auto& [in, out] : cases) {
    auto v = parse_semver(in);
    ASSERT_TRUE(v.ok()) << in << ": " << v.error_text();
    EXPECT_EQ(v->text(), out);
  }
}

TEST(SemverParse, RejectsMalformedVersions) {
  // Rejected inputs include leading zeros in the core and in numeric pre-release parts, empty
  // identifiers, underscores, surrounding spaces, a capital V, and a major one past the 64-bit
  // maximum.
  const char* bad[] = {"",
                       "v",
                       "1",
                       "1.2",
                       "1.2.3.4",
                       "01.2.3",
                       "1.02.3",
                       "1.2.03",
                       "1.2.3-",
                       "1.2.3-a..b",
                       "1.2.3-01",
                       "1.2.3+",
                       "1.2.3+a+b",
                       "1.2.3-a_b",
                       " 1.2.3",
                       "1.2.3 ",
                       "V1.2.3",
                       "1.x.3",
                       "18446744073709551616.0.0"};
  for (const char* text : bad) {
    auto v = parse_semver(text);
    EXPECT_FALSE(v.ok()) << '"' << text << "\" parsed as " << (v.ok() ? v->text() : "");
    if (!v) {
      EXPECT_FALSE(v.error_text().empty());
    }
  }
}

}  // namespace
}  // namespace tracker
