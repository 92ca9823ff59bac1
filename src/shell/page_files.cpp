/*
 * Serves page files held as brotli-compressed entries of a PageFileTable. serve_page_file maps a
 * request path to a table key with find_page_file and decompresses that entry. It then picks a
 * content type from the key's extension. For HTML pages with a policy given, it adds a security
 * policy that merges the table's script hashes into script-src. find_page_file falls back to
 * /index.html as its last candidate, so a table holding that entry answers every path.
 */
#include "shell/page_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace tracker::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape that is not two hex digits stays as written.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the %. "a%20b" gives "a b", while "%zz" or a trailing "%4" is
    // copied as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The first extension in the list that the key ends with decides the type; a key matching none is
// served as application/octet-stream.
std::string content_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& t : kTypes) {
    if (ends_with(key, t.extension)) return std::string(t.type);
  }
  return "application/octet-stream";
}

// Splits on runs of space, tab, newline, carriage return and form feed, dropping empty pieces: "
// a  b " gives "a" and "b".
std::vector<std::string> split_sources(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' || text[i] == '\f')) {
      ++i;
    }
    std::size_t start = i;
    while (i < text.size() &&
           !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' || text[i] == '\f')) {
      ++i;
    }
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<std::string> find_page_file(const PageFileTable& table, std::string_view request_path) {
  std::string_view path = request_path;
  // Query and fragment are cut before decoding, so an encoded ? or # stays part of the name.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  // One trailing slash is dropped, so "/docs/" is looked up like "/docs".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  // An empty path (the site root) means index.html. One leading slash is removed so that base gets
  // exactly the one added below.
  if (decoded.empty()) {
    decoded = "index.html";
  } else if (decoded.front() == '/') {
    decoded.erase(0, 1);
  }
  const std::string base = "/" + decoded;
  // The candidates are tried in order, and the first one present wins. "/docs?x" tries "/docs",
  // "/docs.html", "/docs/index.html" and finally "/index.html".
  for (const std::string& candidate :
       {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (table.entries.count(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<std::string> brotli_decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return make_error("out of memory for the page decoder");
  std::string out;
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  // Each pass appends whatever the decoder wrote into the 16 KiB buffer before the result is
  // examined, so no output is lost when the buffer fills.
  std::uint8_t buffer[16384];
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // The stream ended with input left over, which counts as an error rather than being ignored.
      if (available_in != 0) return make_error("page file has bytes after its compressed stream");
      return out;
    }
    // The buffer filled up, so the loop runs again to drain more output.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All input was supplied up front, so a request for more means the stream stopped early.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return make_error("page file is truncated");
    return make_error(std::string("page file is corrupt: ") +
                      BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

std::string build_security_policy(std::string_view policy, const std::vector<std::string>& script_sources,
                                  const std::vector<std::string>& style_sources) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  std::size_t start = 0;
  // The <= lets the piece after the last ';' be read. Empty pieces, such as the one after a
  // trailing ';', produce no directive.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto words = split_sources(policy.substr(start, end - start));
    if (!words.empty()) {
      // The first word names the directive, and the rest are its sources.
      Directive d{words.front(), {words.begin() + 1, words.end()}};
      directives.push_back(std::move(d));
    }
    start = end + 1;
  }
  // Does nothing when there are no sources. Otherwise it appends the directive if missing, adds
  // 'self' unless already listed, then appends the sources. For "default-src 'none'" and script
  // source X, the result is "default-src 'none'; script-src 'self' X".
  auto add = [&](std::string_view name, const std::vector<std::string>& sources) {
    if (sources.empty()) return;
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return d.name == name; });
    if (it == directives.end()) {
      directives.push_back({std::string(name), {}});
      it = directives.end() - 1;
    }
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
      it->sources.emplace_back("'self'");
    }
    // Sources are appended without removing duplicates.
    it->sources.insert(it->sources.end(), sources.begin(), sources.end());
  };
  add("script-src", script_sources);
  add("style-src", style_sources);

  std::string out;
  for (const auto& d : directives) {
    // Directives keep their parsed order, with new ones last, joined by "; ".
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

Result<PageReply> serve_page_file(const PageFileTable& table, const std::optional<std::string>& policy,
                                  std::string_view request_path) {
  auto key = find_page_file(table, request_path);
  // Only possible when the table holds no /index.html.
  if (!key) return make_error("no page file to serve");
  // find_page_file only returns keys present in entries, so this find never yields end().
  auto body = brotli_decompress(table.entries.find(*key)->second);
  if (!body) return make_error(*key + ": " + body.error_text());
  PageReply reply;
  reply.key = *key;
  reply.content_type = content_type_for(*key);
  reply.body = std::move(*body);
  // Only .html and .htm replies get a policy, and only when one is configured.
  if (policy && (ends_with(*key, ".html") || ends_with(*key, ".htm"))) {
    // The table-wide script hashes come first, then those listed for this page. style-src stays as
    // given, since no style sources are passed.
    std::vector<std::string> scripts = table.script_hashes;
    if (auto it = table.page_hashes.find(*key); it != table.page_hashes.end()) {
      scripts.insert(scripts.end(), it->second.begin(), it->second.end());
    }
    reply.security_policy = build_security_policy(*policy, scripts, {});
  }
  return reply;
}

}  // namespace tracker::shell
