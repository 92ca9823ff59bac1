/*
 * Tests the check that an update package is an ELF program this machine can start. Each case
 * copies a real test program and patches one header field, the interpreter path, or the length,
 * then expects check_runnable_here to refuse it with a message that starts with a fixed prefix and
 * names the problem; the unchanged program must pass. A second test shows that an empty reference
 * header refuses everything.
 */
#include "update/elf_check.h"

#include <elf.h>
#include <link.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "update_test_fixtures.h"

namespace tracker {
namespace {

using testing::read_file;

// with_interpreter overwrites this path in place inside the test program.
const char kInterpreter[] = "/lib64/ld-linux-x86-64.so.2";

// Overwrites bytes.size() bytes at the offset in a copy of the test program, keeping its length.
std::string patched(std::size_t at, std::string bytes) {
  std::string program = read_file(UPDATE_TEST_TARGET);
  program.replace(at, bytes.size(), bytes);
  return program;
}

// Copies the value's two bytes in this machine's byte order.
std::string with_u16(std::size_t at, std::uint16_t value) {
  std::string bytes(2, '\0');
  std::memcpy(bytes.data(), &value, 2);
  return patched(at, bytes);
}

// The new path is padded with zero bytes to the old field's length so every later offset stays
// put; if the old path isn't found, the program comes back unchanged, which the first test rules
// out by asserting it is there.
std::string with_interpreter(const std::string& path) {
  std::string program = read_file(UPDATE_TEST_TARGET);
  const std::size_t at = program.find(kInterpreter);
  if (at == std::string::npos) return program;
  std::string field(sizeof kInterpreter - 1, '\0');
  field.replace(0, path.size(), path);
  program.replace(at, field.size(), field);
  return program;
}

TEST(ElfCheck, OnlyAProgramThisMachineStartsPasses) {
  ASSERT_FALSE(running_elf_header().empty());
  ASSERT_NE(read_file(UPDATE_TEST_TARGET).find(kInterpreter), std::string::npos)
      << "the test program names another interpreter";
  // offsetof on ElfW(Ehdr), the header type for this machine's word size, gives the byte offsets
  // to patch.
  const std::size_t type_at = offsetof(ElfW(Ehdr), e_type);
  const std::size_t machine_at = offsetof(ElfW(Ehdr), e_machine);
  const std::size_t phoff_at = offsetof(ElfW(Ehdr), e_phoff);
  struct Case {
    const char* what;
    std::string package;
    const char* error;  // a part of the error text; nullptr: accepted
  };
  const Case cases[] = {
      {"this machine's program", read_file(UPDATE_TEST_TARGET), nullptr},
      {"another machine (AArch64)", with_u16(machine_at, EM_AARCH64), "built for ELF machine 183"},
      {"another class", patched(EI_CLASS, std::string(1, ELFCLASS32)), "32-bit"},
      {"another byte order", patched(EI_DATA, std::string(1, ELFDATA2MSB)), "byte order"},
      {"an unknown ELF version", patched(EI_VERSION, std::string(1, '\x07')), "version"},
      {"an object file", with_u16(type_at, ET_REL), "ELF type is 1"},
      {"a core file", with_u16(type_at, ET_CORE), "ELF type is 4"},
      {"a missing interpreter", with_interpreter("/lib64/ld-gone.so.2"),
       "/lib64/ld-gone.so.2 does not exist"},
      {"an interpreter that is a folder", with_interpreter("/lib64"), "/lib64 does not exist"},
      {"program headers outside the file", patched(phoff_at, std::string(8, '\x7F')), "outside the file"},
      {"a cut-short header", read_file(UPDATE_TEST_TARGET).substr(0, 30), "cut short"},
      {"a script", "#!/bin/sh\nexit 0\n", "not an ELF file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = check_runnable_here(c.package);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.ok()) << checked.error_text();
    } else {
      ASSERT_FALSE(checked.ok());
      // rfind with position 0 returns 0 only when the text starts with the prefix.
      EXPECT_EQ(checked.error_text().rfind("the update is not a program for this machine: ", 0), 0u);
      EXPECT_NE(checked.error_text().find(c.error), std::string::npos) << checked.error_text();
    }
  }
}

// With an empty running header as the reference, even the unchanged test program is refused.
TEST(ElfCheck, WithoutTheRunningHeaderNothingPasses) {
  auto checked = check_runnable_like(read_file(UPDATE_TEST_TARGET), {});
  EXPECT_FALSE(checked.ok());
}

}  // namespace
}  // namespace tracker
