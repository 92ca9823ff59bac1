/*
 * Compares an update package's ELF identification and header against the running program's own
 * in-memory header. running_elf_header finds that header through dladdr on one of its own
 * functions. check_runnable_like first checks the identification bytes, then copies both headers
 * into native Ehdr structs. It compares machine and type, bounds-checks the program header table,
 * and requires each PT_INTERP path to exist on disk. check_runnable_here joins the two.
 */
#include "update/elf_check.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

namespace tracker {
namespace {

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);

Error not_for_here(const std::string& why) {
  return Error{"the update is not a program for this machine: " + why};
}

std::string number(unsigned value) {
  return std::to_string(value);
}

}  // namespace

std::string_view running_elf_header() {
  Dl_info info{};
  // dladdr on this function's own address finds the object holding this code. On failure, an empty
  // view is returned, which check_runnable_like reports as unreadable.
  if (::dladdr(reinterpret_cast<const void*>(&running_elf_header), &info) == 0 || info.dli_fbase == nullptr)
    return {};
  // The first mapping of a loaded object starts with its ELF header.
  return {static_cast<const char*>(info.dli_fbase), sizeof(Ehdr)};
}

Result<void> check_runnable_like(std::string_view package, std::string_view running_header) {
  if (running_header.size() < EI_NIDENT + 4)
    return make_error("the running program's ELF header could not be read");
  // The size check comes first, so the magic and identification reads stay inside the package.
  if (package.size() < EI_NIDENT || package.substr(0, SELFMAG) != std::string_view(ELFMAG, SELFMAG))
    return not_for_here("it is not an ELF file");
  const auto ident = [](std::string_view bytes, int at) { return static_cast<unsigned char>(bytes[at]); };
  // Example: a package of class ELFCLASS32 is reported as "32-bit"; any other class value is
  // reported as "64".
  if (ident(package, EI_CLASS) != ident(running_header, EI_CLASS)) {
    return not_for_here(std::string("it is a ") + (ident(package, EI_CLASS) == ELFCLASS32 ? "32" : "64") +
                        "-bit ELF file");
  }
  if (ident(package, EI_DATA) != ident(running_header, EI_DATA))
    return not_for_here("its byte order differs");
  if (ident(package, EI_VERSION) != EV_CURRENT) return not_for_here("its ELF version is unknown");
  // From here on the package has this program's class and byte order, so its headers read as native ones.
  if (package.size() < sizeof(Ehdr) || running_header.size() < sizeof(Ehdr))
    return not_for_here("its ELF header is cut short");
  Ehdr own{};
  Ehdr header{};
  // memcpy instead of a cast, because the byte views need not be aligned for Ehdr.
  std::memcpy(&own, running_header.data(), sizeof own);
  std::memcpy(&header, package.data(), sizeof header);
  if (header.e_machine != own.e_machine)
    return not_for_here("it is built for ELF machine " + number(header.e_machine) + ", this one is " +
                        number(own.e_machine));
  if (header.e_type != own.e_type)
    return not_for_here("its ELF type is " + number(header.e_type) + ", the running program's is " +
                        number(own.e_type));
  if (header.e_phnum == 0) return not_for_here("it has no program headers");
  if (header.e_phentsize != sizeof(Phdr)) return not_for_here("its program headers have an unknown size");
  // Divides the remaining space instead of multiplying e_phnum by the entry size, which cannot
  // overflow. Example: size 1000, e_phoff 64, entry size 56 gives 936/56 = 16 entries that fit, so
  // an e_phnum of 17 is refused.
  if (header.e_phoff > package.size() || (package.size() - header.e_phoff) / sizeof(Phdr) < header.e_phnum) {
    return not_for_here("its program headers lie outside the file");
  }
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Phdr ph{};
    std::memcpy(&ph, package.data() + header.e_phoff + i * sizeof(Phdr), sizeof ph);
    if (ph.p_type != PT_INTERP) continue;
    // Written as a subtraction so offset plus size cannot overflow. At least two bytes are needed:
    // one character and a terminator.
    if (ph.p_offset > package.size() || ph.p_filesz > package.size() - ph.p_offset || ph.p_filesz < 2)
      return not_for_here("its program interpreter lies outside the file");
    std::string_view field = package.substr(ph.p_offset, ph.p_filesz);
    // The path ends at the first NUL; with no NUL, find gives npos and the whole field is taken.
    std::string interpreter(field.substr(0, field.find('\0')));
    struct stat st {};
    // stat follows symbolic links, so a link that leads to a regular file passes.
    if (interpreter.empty() || ::stat(interpreter.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return not_for_here("its program interpreter " + interpreter + " does not exist here");
  }
  return {};
}

Result<void> check_runnable_here(std::string_view package) {
  return check_runnable_like(package, running_elf_header());
}

}  // namespace tracker
