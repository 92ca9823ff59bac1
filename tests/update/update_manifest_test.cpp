/*
 * Tests the update manifest JSON. `parse_update_manifest` takes the version from "version" or else
 * from "name", and checks the optional notes and pub_date. It requires either a top-level url and
 * signature or a platforms object whose entries each have both. `select_package` then picks this
 * build's package from an ordered list of platform keys, such as the one `platform_keys` builds.
 * `is_rfc3339_time` decides which pub_date texts count as times.
 */
#include "update/update_manifest.h"

#include <gtest/gtest.h>

namespace tracker {
namespace {

// The more specific key comes first, and the list order decides which platform entry wins.
const std::vector<std::string> kKeys = {"linux-x86_64-elf", "linux-x86_64"};

TEST(UpdateManifest, ReadsVersionFromVersionOrName) {
  // "version" wins over "name" when both are present, unknown fields such as "x" are ignored, and
  // leading v's are dropped.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"version":"v0.1.5","url":"u","signature":"s"})", "0.1.5"},
      {R"({"name":"vv0.2.0-rc.1","url":"u","signature":"s"})", "0.2.0-rc.1"},
      {R"({"version":"1.0.0","name":"9.9.9","url":"u","signature":"s"})", "1.0.0"},
      {R"({"version":"0.1.4+1","notes":"fixes","pub_date":"2026-12-01T10:00:00Z","url":"u","signature":"s","x":[1]})",
       "0.1.4+1"},
  };
  for (const auto& [body, version] : cases) {
    auto m = parse_update_manifest(body);
    ASSERT_TRUE(m.ok()) << body << ": " << m.error_text();
    EXPECT_EQ(m->version.text(), version);
  }
}

TEST(UpdateManifest, RejectsBodiesThatAreNotAManifest) {
  // These must fail. They cover a body that is not an object, a version that is missing, of the
  // wrong type or unparsable, and non-string notes. Also rejected: a non-RFC 3339 or impossible
  // pub_date, a missing url or signature, a platforms array, a platform entry without a signature
  // or not an object, and text after the object.
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"("0.1.5")",
      R"({"url":"u","signature":"s"})",
      R"({"version":5,"url":"u","signature":"s"})",
      R"({"version":"five","url":"u","signature":"s"})",
      R"({"version":"0.1.5","notes":3,"url":"u","signature":"s"})",
      R"({"version":"0.1.5","pub_date":"yesterday","url":"u","signature":"s"})",
      R"({"version":"0.1.5","pub_date":"2026-02-30T00:00:00Z","url":"u","signature":"s"})",
      R"({"version":"0.1.5"})",
      R"({"version":"0.1.5","url":"u"})",
      R"({"version":"0.1.5","platforms":[]})",
      R"({"version":"0.1.5","platforms":{"linux-x86_64":{"url":"u"}}})",
      R"({"version":"0.1.5","platforms":{"linux-x86_64":"u"}})",
      R"({"version":"0.1.5","url":"u","signature":"s"} trailing)",
  };
  for (const char* body : cases) {
    auto m = parse_update_manifest(body);
    EXPECT_FALSE(m.ok()) << body;
    if (!m) {
      EXPECT_FALSE(m.error_text().empty());
    }
  }
}

TEST(UpdateManifest, FirstPlatformKeyWins) {
  auto m = parse_update_manifest(R"({"version":"0.1.5","platforms":{
      "linux-x86_64":{"url":"plain","signature":"s1"},
      "linux-x86_64-elf":{"url":"kind","signature":"s2"},
      "windows-x86_64-nsis":{"url":"win","signature":"s3"}}})");
  ASSERT_TRUE(m.ok()) << m.error_text();
  // `linux-x86_64` comes first in the JSON, yet `linux-x86_64-elf` is chosen because it comes
  // first in `kKeys`.
  auto p = select_package(*m, kKeys);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->url, "kind");
  EXPECT_EQ(p->signature, "s2");

  auto fallback = parse_update_manifest(R"({"version":"0.1.5","platforms":{
      "linux-x86_64":{"url":"plain","signature":"s1"}}})");
  ASSERT_TRUE(fallback.ok());
  // Without the first key present, the second key of the list is used.
  EXPECT_EQ(select_package(*fallback, kKeys)->url, "plain");
}

TEST(UpdateManifest, TopLevelPackageServesEveryKeyOnlyWithoutPlatforms) {
  auto top = parse_update_manifest(R"({"version":"0.1.5","url":"everywhere","signature":"sig"})");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(select_package(*top, kKeys)->url, "everywhere");

  auto both = parse_update_manifest(
      R"({"version":"0.1.5","url":"everywhere","signature":"sig","platforms":{"windows-x86_64":{"url":"w","signature":"s"}}})");
  ASSERT_TRUE(both.ok());
  auto p = select_package(*both, kKeys);
  // Once a platforms object exists, the top-level package no longer serves any key. With no key
  // matching, the error lists the keys joined with ", ".
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error_text(),
            "None of the fallback platforms `linux-x86_64-elf, linux-x86_64` were found in the response "
            "`platforms` object");
}

TEST(UpdateManifest, PlatformKeysOfThisBuild) {
  // The key naming the installer kind comes first, followed by the key without it.
  EXPECT_EQ(platform_keys("windows", "x86_64", "nsis"),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
}

TEST(Rfc3339, Times) {
  // Accepted: a leap day in 2024, a leap second, lower-case t and z, a space separator and
  // fractional seconds. Rejected: 1900 as a leap year, impossible days and hours, a missing
  // offset, a fraction without digits, an offset without a colon or with 24 hours, a trailing
  // space, and a two-digit year.
  const std::pair<const char*, bool> cases[] = {
      {"2026-12-15T08:20:56Z", true},       {"2026-12-15t08:20:56z", true},
      {"2026-12-15 08:20:56Z", true},       {"2026-12-15T08:20:56.123456Z", true},
      {"2026-12-15T08:20:56+01:00", true},  {"2026-12-15T08:20:56.5-23:59", true},
      {"2024-02-29T00:00:00Z", true},       {"2016-12-31T23:59:60Z", true},
      {"2025-02-29T00:00:00Z", false},      {"1900-02-29T00:00:00Z", false},
      {"2026-13-01T00:00:00Z", false},      {"2026-04-31T00:00:00Z", false},
      {"2026-12-15T24:00:00Z", false},      {"2026-12-15T08:60:00Z", false},
      {"2026-12-15T08:20:56", false},       {"2026-12-15", false},
      {"2026-12-15T08:20:56.Z", false},     {"2026-12-15T08:20:56+0100", false},
      {"2026-12-15T08:20:56+24:00", false}, {"2026-12-15T08:20:56Z ", false},
      {"26-12-15T08:20:56Z", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_rfc3339_time(text), ok) << text;
}

}  // namespace
}  // namespace tracker
