#pragma once
// Whether an update package is a program this machine can start, judged before anything is replaced: a
// signed package built for another machine must leave the running program in place.

#include <string_view>

#include "json/result.h"

namespace tracker {

// The ELF header of the running program, as it is mapped in memory.
std::string_view running_elf_header();

// An ELF file whose class, byte order, machine and type are those of `running_header`, of the current ELF
// version, whose program headers lie inside the file, and whose program interpreter (when it names one) is a
// file that exists. Else an error that says what differs.
Result<void> check_runnable_like(std::string_view package, std::string_view running_header);

// check_runnable_like against the running program.
Result<void> check_runnable_here(std::string_view package);

}  // namespace tracker
