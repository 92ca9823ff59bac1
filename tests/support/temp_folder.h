#pragma once
// A fresh folder below the system's temporary folder, removed with everything in it at the end of scope.

#include <filesystem>
#include <string>
#include <string_view>

namespace tracker::testing {

class TempFolder {
 public:
  // The folder's name starts with `prefix` (so that one left behind by a crash tells whose it was). Throws
  // when no folder can be made: inside a test that fails the test.
  explicit TempFolder(std::string_view prefix = "tracker-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

}  // namespace tracker::testing
