// Stands in for a newly installed program in the self-update tests: it writes what it was started with to the
// file named by TRACKER_UPDATE_TEST_MARKER (whole, by a rename), and ends.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* marker = std::getenv("TRACKER_UPDATE_TEST_MARKER");
  if (marker == nullptr) return 2;
  std::string out;
  const char* cleanup = std::getenv("TRACKER_UPDATE_TEST_CLEANUP");
  out +=
      std::string("cleanup-before-start=") + (cleanup && ::access(cleanup, F_OK) == 0 ? "yes" : "no") + "\n";
  out += "fds=";
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    bool first = true;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || std::atoi(name.c_str()) == ::dirfd(dir)) continue;
      out += (first ? "" : ",") + name;
      first = false;
    }
    ::closedir(dir);
  }
  out += "\n";
  for (int i = 1; i < argc; ++i) out += std::string("arg=") + argv[i] + "\n";
  std::string temp = std::string(marker) + ".part";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return 3;
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  return std::rename(temp.c_str(), marker) == 0 ? 0 : 4;
}
