#pragma once
// Fixtures for the self-update tests: a private temporary folder, and Minisign keys and signatures made with
// the real minisign tool.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "http_test_server.h"
#include "temp_folder.h"
#include "update/minisign.h"

namespace tracker::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

using TempDir = TempFolder;

// Runs a command line built only from our own temporary paths and fixed words.
inline int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// A key pair made by `minisign -G -W` (no password) in its own folder.
class MinisignKey {
 public:
  MinisignKey() {
    int rc = run("minisign -G -W -p '" + (dir_ / "key.pub").string() + "' -s '" +
                 (dir_ / "key.sec").string() + "'");
    EXPECT_EQ(rc, 0) << "minisign -G failed";
  }
  // The public-key file as the configuration carries it: Base64 of the whole two-line file.
  std::string pubkey_base64() const { return encode_base64(public_key_file()); }
  std::string public_key_file() const { return read_file(dir_ / "key.pub"); }

  enum class Algorithm { Prehashed, Legacy };  // "ED" (-S) and "Ed" (-S -l)

  // The whole signature file for `data`, made by `minisign -S`.
  std::string sign_file(const std::string& data, Algorithm algorithm,
                        const std::string& trusted_comment = "timestamp:1 file:package") const {
    auto message = dir_ / "message";
    auto signature = dir_ / "message.minisig";
    write_file(message, data);
    std::filesystem::remove(signature);
    std::string cmd = "minisign -S " + std::string(algorithm == Algorithm::Legacy ? "-l " : "") + "-s '" +
                      (dir_ / "key.sec").string() + "' -m '" + message.string() + "' -x '" +
                      signature.string() + "' -t '" + trusted_comment + "'";
    EXPECT_EQ(run(cmd), 0) << cmd;
    return read_file(signature);
  }
  std::string sign_base64(const std::string& data, Algorithm algorithm) const {
    return encode_base64(sign_file(data, algorithm));
  }

 private:
  TempDir dir_storage_;
  const std::filesystem::path& dir_ = dir_storage_.path();
};

// What the package server answers: its own reason phrase is never the standard one, so a status text that
// comes out right was taken from the code.
inline Reply answer(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.reason = "Whatever";
  reply.body = std::move(body);
  return reply;
}

}  // namespace tracker::testing
