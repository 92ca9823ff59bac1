/*
 * Tests the page file table in three ways. find_page_file turns request paths into table keys.
 * serve_page_file decompresses the brotli entry, picks a content type and attaches the security
 * policy to HTML replies only. build_security_policy normalises a policy and adds hash sources.
 * Every test uses the fixture table from tests::fixture_page_files, with its compressed entries,
 * table-wide script_hashes and per-page page_hashes. Tests that change the table first copy it, so
 * the shared fixture stays as it is.
 */
#include "shell/page_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace tests {
const tracker::shell::PageFileTable& fixture_page_files();
}

namespace {

using tracker::shell::build_security_policy;
using tracker::shell::find_page_file;
using tracker::shell::serve_page_file;

// The base policy has no script-src, so serving HTML must append one.
const std::optional<std::string> kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// Returns the command's stdout with trailing newlines removed, or an empty string if popen fails.
std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(PageFiles, RequestPathsFindTheirFiles) {
  struct Case {
    const char* path;
    const char* key;
  };
  // Query and fragment are cut before percent-decoding, one trailing slash is dropped, then
  // ".html" is tried, and any unmatched path falls back to "/index.html".
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/main.js", "/main.js"},
      {"/style.css", "/style.css"},
      {"/style.css?v=3", "/style.css"},
      {"/main.js#top", "/main.js"},
      {"/main.js?x#y", "/main.js"},
      {"/main.js/", "/main.js"},   // one trailing slash is dropped
      {"/frame", "/frame.html"},   // path + ".html"
      {"/%6Dain.js", "/main.js"},  // percent-escapes are decoded
      {"/style%2ecss", "/style.css"},
      {"/nothing-here", "/index.html"},  // unknown paths give the page itself
      {"/deep/er/path.png", "/index.html"},
      {"/%zz", "/index.html"},        // a broken escape stays as written
      {"/main.js//", "/index.html"},  // only one slash is dropped
      {"?only=query", "/index.html"},
      {"/../main.js", "/index.html"},  // no folder walking: just a name that is not in the table
  };
  for (const auto& c : cases) {
    auto key = find_page_file(tests::fixture_page_files(), c.path);
    ASSERT_TRUE(key) << c.path;
    EXPECT_EQ(*key, c.key) << c.path;
  }
}

// A folder's index.html is tried before the page fallback. An empty table has no "/index.html", so
// no key is found at all.
TEST(PageFiles, FolderIndexIsTheFallbackBeforeThePage) {
  tracker::shell::PageFileTable table = tests::fixture_page_files();
  table.entries.emplace("/help/index.html", table.entries.at("/frame.html"));
  EXPECT_EQ(find_page_file(table, "/help"), "/help/index.html");
  EXPECT_EQ(find_page_file(table, "/help/"), "/help/index.html");
  EXPECT_FALSE(find_page_file(tracker::shell::PageFileTable{}, "/"));
}

TEST(PageFiles, HtmlRepliesAloneCarryThePolicyWithTheScriptHash) {
  const auto& table = tests::fixture_page_files();
  ASSERT_EQ(table.script_hashes.size(), 1u);
  const std::string& hash = table.script_hashes.front();
  // 53 characters: 8 for "'sha256-", 44 for the base64 of the 32-byte digest, and 1 for the
  // closing quote.
  EXPECT_EQ(hash.size(), 53u);

  auto page = serve_page_file(table, kPolicy, "/unknown?x=1");
  ASSERT_TRUE(page.ok()) << page.error_text();
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<title>Fixture</title>"), std::string::npos);
  ASSERT_TRUE(page->security_policy);
  // The base directives stay as written, and "script-src 'self'" plus the hash is added at the
  // end.
  EXPECT_EQ(*page->security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "script-src 'self' " +
                hash);

  // Scripts and stylesheets get no policy of their own.
  for (const char* path : {"/main.js", "/style.css"}) {
    auto file = serve_page_file(table, kPolicy, path);
    ASSERT_TRUE(file.ok());
    EXPECT_FALSE(file->security_policy) << path;
  }
  EXPECT_EQ(serve_page_file(table, kPolicy, "/style.css")->content_type, "text/css; charset=utf-8");
  EXPECT_EQ(serve_page_file(table, kPolicy, "/main.js")->content_type, "text/javascript; charset=utf-8");
  // With no base policy, even HTML is served without one.
  EXPECT_FALSE(serve_page_file(table, std::nullopt, "/")->security_policy);
}

// Hashes the served body, which is the decompressed text, with openssl on its own. The table hash
// must be that digest.
TEST(PageFiles, ScriptHashIsTheDigestOfTheServedScript) {
  auto script = serve_page_file(tests::fixture_page_files(), kPolicy, "/main.js");
  ASSERT_TRUE(script.ok());
  char path[] = "/tmp/served-main-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // openssl reads a file, so the body is written to a temp file that is removed afterwards.
  ASSERT_EQ(write(fd, script->body.data(), script->body.size()), static_cast<ssize_t>(script->body.size()));
  close(fd);
  const std::string digest = shell_output(std::string("openssl dgst -sha256 -binary ") + path + " | base64");
  std::remove(path);
  ASSERT_FALSE(digest.empty());
  EXPECT_EQ(tests::fixture_page_files().script_hashes.front(), "'sha256-" + digest + "'");
}

// Hashes listed for one page are added after the table-wide hashes, and only to that page's
// policy.
TEST(PageFiles, PageHashSourcesFollowTheTableHashes) {
  tracker::shell::PageFileTable table = tests::fixture_page_files();
  table.page_hashes["/frame.html"] = {"'sha256-frame'"};
  auto frame = serve_page_file(table, kPolicy, "/frame.html");
  ASSERT_TRUE(frame.ok());
  EXPECT_NE(
      frame->security_policy->find("script-src 'self' " + table.script_hashes.front() + " 'sha256-frame'"),
      std::string::npos);
  auto index = serve_page_file(table, kPolicy, "/");
  EXPECT_EQ(index->security_policy->find("'sha256-frame'"), std::string::npos);
}

TEST(PageFiles, CorruptOrTruncatedStreamsAreErrors) {
  const auto& stream = tests::fixture_page_files().entries.at("/main.js");
  // Half of a valid stream and random bytes both fail, and serving a bad entry gives an error that
  // names its key.
  EXPECT_FALSE(tracker::shell::brotli_decompress(stream.first(stream.size() / 2)).ok());
  const std::uint8_t junk[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  EXPECT_FALSE(tracker::shell::brotli_decompress(junk).ok());
  tracker::shell::PageFileTable table;
  table.entries.emplace("/index.html", std::span<const std::uint8_t>(junk));
  auto reply = serve_page_file(table, kPolicy, "/");
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error_text().find("/index.html"), std::string::npos);
}

TEST(SecurityPolicy, HashSourcesGoToScriptSrcAfterSelf) {
  struct Case {
    const char* policy;
    std::vector<std::string> scripts;
    std::vector<std::string> styles;
    const char* expected;
  };
  // Adds 'self' before the hashes when a directive lacks it. With no hashes the directive stays as
  // written. Empty directives and extra whitespace are dropped. Style hashes go to style-src the
  // same way, and an empty policy gets only script-src.
  const Case cases[] = {
      {"default-src 'self'; img-src data:",
       {"'sha256-A'"},
       {},
       "default-src 'self'; img-src data:; script-src 'self' 'sha256-A'"},
      {"script-src 'self' https://x",
       {"'sha256-A'", "'sha256-B'"},
       {},
       "script-src 'self' https://x 'sha256-A' 'sha256-B'"},
      {"script-src https://x", {"'sha256-A'"}, {}, "script-src https://x 'self' 'sha256-A'"},
      {"script-src https://x", {}, {}, "script-src https://x"},  // nothing to add: as written
      {"default-src 'self';  ;style-src   'self'\t'unsafe-inline' ;",
       {},
       {},
       "default-src 'self'; style-src 'self' 'unsafe-inline'"},
      {"style-src 'unsafe-inline'", {}, {"'sha256-S'"}, "style-src 'unsafe-inline' 'self' 'sha256-S'"},
      {"", {"'sha256-A'"}, {}, "script-src 'self' 'sha256-A'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_security_policy(c.policy, c.scripts, c.styles), c.expected) << c.policy;
  }
}

}  // namespace
