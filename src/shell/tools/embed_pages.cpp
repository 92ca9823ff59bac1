// Build tool: turns a folder of page files into a C++ source holding a PageFileTable.
//
//   embed_pages FOLDER OUTPUT.cpp QUALIFIED_FUNCTION_NAME
//
// Every regular file below FOLDER becomes one entry keyed by "/" + its relative path, compressed as a raw
// Brotli stream. When the folder holds main.js, the table's script hash is "'sha256-" +
// Base64(SHA-256(main.js)) + "'". The output is rewritten only when its text changes, so an untouched page
// does not rebuild the program.

#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool compress(const std::string& input, std::string& output) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = input.size() + 1024;
  output.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, input.size(),
                             reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                             reinterpret_cast<std::uint8_t*>(output.data()))) {
    return false;
  }
  output.resize(size);
  return true;
}

std::string sha256_base64(const std::string& input) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(input.data()),
                    static_cast<gssize>(input.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* encoded = g_base64_encode(digest, length);
  std::string text(encoded);
  g_free(encoded);
  return text;
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_pages FOLDER OUTPUT.cpp QUALIFIED_FUNCTION_NAME\n";
    return 2;
  }
  const fs::path folder = argv[1];
  const fs::path output = argv[2];
  const std::string function = argv[3];

  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());

  std::string ns;
  std::string name = function;
  if (auto cut = function.rfind("::"); cut != std::string::npos) {
    ns = function.substr(0, cut);
    name = function.substr(cut + 2);
  }

  std::ostringstream out;
  out << "// Made by embed_pages from " << folder.filename().string() << "; do not edit.\n";
  out << "#include \"shell/shell_config.h\"\n\nnamespace {\n";
  std::vector<std::pair<std::string, std::size_t>> entries;
  std::string script_hash;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string text = read_file(files[i]);
    std::string packed;
    if (!compress(text, packed)) {
      std::cerr << "embed_pages: cannot compress " << files[i] << "\n";
      return 1;
    }
    std::string key = "/" + fs::relative(files[i], folder).generic_string();
    if (key == "/main.js") script_hash = "'sha256-" + sha256_base64(text) + "'";
    out << "const std::uint8_t page_" << i << "[] = {";
    for (std::size_t b = 0; b < packed.size(); ++b) {
      out << (b % 24 == 0 ? "\n  " : "") << static_cast<unsigned>(static_cast<unsigned char>(packed[b]))
          << ",";
    }
    out << "\n};\n";
    entries.emplace_back(key, i);
  }
  out << "}  // namespace\n\n";
  if (!ns.empty()) out << "namespace " << ns << " {\n\n";
  out << "const tracker::shell::PageFileTable& " << name << "() {\n";
  out << "  static const tracker::shell::PageFileTable table = [] {\n";
  out << "    tracker::shell::PageFileTable t;\n";
  for (const auto& [key, index] : entries) {
    out << "    t.entries.emplace(" << cpp_string(key) << ", std::span<const std::uint8_t>(page_" << index
        << "));\n";
    if (key.size() > 5 && key.compare(key.size() - 5, 5, ".html") == 0) {
      out << "    t.page_hashes[" << cpp_string(key) << "];\n";
    }
  }
  if (!script_hash.empty()) out << "    t.script_hashes.push_back(" << cpp_string(script_hash) << ");\n";
  out << "    return t;\n  }();\n  return table;\n}\n";
  if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";

  const std::string text = out.str();
  if (fs::exists(output) && read_file(output) == text) return 0;
  fs::create_directories(output.parent_path(), ec);
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) {
    std::cerr << "embed_pages: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
