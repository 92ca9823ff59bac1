/*
 * Makes a uniquely named folder below the system temporary folder with mkdtemp, and removes it
 * with everything in it on destruction.
 */
#include "temp_folder.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace tracker::testing {

TempFolder::TempFolder(std::string_view prefix) {
  // mkdtemp replaces the six trailing X characters in place, so the pattern string becomes the
  // folder's path.
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // Errors are only collected into `ignored`, so a destructor never throws; a folder that cannot
  // be removed is left behind.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tracker::testing
