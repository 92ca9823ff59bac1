/*
 * Tests the thread helpers: a joinable thread gets the requested name and at least the requested
 * stack, run_on_thread_and_wait returns the body's result, and a detached thread gets at least
 * kDefaultThreadStack while the process survives one that throws. A thread that cannot start is an
 * error with the system's reason, except in run_on_thread_and_wait, where it ends the process with
 * the given message and that reason.
 */
#include "runtime/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Linux keeps at most 15 bytes of a thread name plus the terminator, so 32 bytes fit any name.
std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Reads the current thread's stack size from the attributes of the running thread.
std::size_t stack_size() {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(Threads, JoinableThreadHasItsNameAndStack) {
  tracker::ThreadOptions options;
  options.stack_size = std::size_t{8} * 1024 * 1024;
  options.name = "tracker-config";
  std::string name;
  std::size_t stack = 0;
  auto thread = tracker::start_joinable_thread(
      [&] {
        name = thread_name();
        stack = stack_size();
      },
      options);
  ASSERT_TRUE(thread.ok()) << thread.error_text();
  thread->join();
  EXPECT_EQ(name, "tracker-config");
  // At least, not equal, since the system may round the stack size up.
  EXPECT_GE(stack, options.stack_size);
}

TEST(Threads, RunAndWaitGivesTheBodyResult) {
  tracker::ThreadOptions options;
  options.name = "a-name-longer-than-fifteen-bytes";
  auto name = tracker::run_on_thread_and_wait<std::string>(thread_name, options, "unable to create thread");
  // The name is cut to its first 15 bytes, the most Linux keeps.
  EXPECT_EQ(name, "a-name-longer-t");
}

TEST(Threads, DetachedThreadRunsWithTheDefaultStackAndSurvivesAThrow) {
  std::promise<std::size_t> stack;
  ASSERT_TRUE(tracker::start_detached_thread([&] { stack.set_value(stack_size()); }).ok());
  auto f = stack.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_GE(f.get(), tracker::kDefaultThreadStack);

  std::promise<void> after;
  ASSERT_TRUE(tracker::start_detached_thread([] { throw std::runtime_error("slipped out"); }).ok());
  ASSERT_TRUE(tracker::start_detached_thread([&] { after.set_value(); }).ok());
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Threads, AThreadThatCannotStartIsAnErrorWithTheSystemReason) {
  tracker::ThreadOptions options;
  options.stack_size = 1;  // below the smallest stack pthreads allow
  auto started = tracker::start_detached_thread([] {}, options);
  ASSERT_FALSE(started.ok());
  EXPECT_FALSE(started.error_text().empty());
}

TEST(ThreadsDeathTest, ConfigurationThreadThatCannotStartIsFatal) {
  tracker::ThreadOptions options;
  options.stack_size = 1;
  // The process must end printing the given message followed by ": " and the system's text for the
  // failure.
  EXPECT_DEATH(tracker::run_on_thread_and_wait<int>([] { return 1; }, options,
                                                    "unable to create thread with 8MiB stack"),
               "unable to create thread with 8MiB stack: Invalid argument");
}

}  // namespace
