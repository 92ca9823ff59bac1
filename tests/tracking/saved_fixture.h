/*
 * Gives each tracker.json test a scratch folder of its own, plus two helpers that plant exact
 * bytes and read them back. A file that cannot be opened reads as nullopt rather than as an empty
 * string.
 */
#pragma once
// A scratch folder for tests of tracker.json, and small file helpers.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "temp_folder.h"

namespace tracker::testing {

class ScratchFolder : public TempFolder {
 public:
  ScratchFolder() : TempFolder("tracker-saved") {}
  std::filesystem::path file() const { return path() / "tracker.json"; }
};

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::optional<std::string> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives nullopt, so tests can tell "absent" from "present but empty".
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tracker::testing
