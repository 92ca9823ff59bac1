/*
 * Tests TaskRuntime, which runs tasks on its own threads and hands blocking jobs to other threads,
 * calling each job's continuation back on a runtime thread with the result or an error text. The
 * tests check which thread runs what, that a blocked job holds no task thread, how throwing jobs
 * and shutdown are reported through the continuation, that many tasks all finish, and that threads
 * failing to start give an error rather than a crash. Promises with 10 s waits carry results out,
 * so a broken runtime fails a test instead of hanging it.
 */
#include "runtime/task_runtime.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tracker::runtime::TaskRuntime;

// A gate that jobs wait on until the test opens it; bounded so that a broken runtime cannot hang the test.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // Waits at most 10 s, then returns even if the gate never opened.
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(TaskRuntime, ContinuationGetsTheJobResultOnARuntimeThread) {
  TaskRuntime runtime(2, 2);
  std::promise<std::thread::id> task_thread;
  std::promise<std::thread::id> job_thread;
  std::promise<std::pair<std::optional<int>, std::thread::id>> continued;
  // Inside a task, run_blocking starts the job; the continuation gets its value and an empty
  // error.
  runtime.spawn([&] {
    task_thread.set_value(std::this_thread::get_id());
    runtime.run_blocking<int>(
        [&] {
          job_thread.set_value(std::this_thread::get_id());
          return 42;
        },
        [&](std::optional<int> value, const std::string& error) {
          EXPECT_TRUE(error.empty());
          continued.set_value({value, std::this_thread::get_id()});
        });
  });
  auto result = continued.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto [value, continuation_thread] = result.get();
  EXPECT_EQ(value, 42);
  const auto job = job_thread.get_future().get();
  // The job runs on a thread other than the task's and the continuation's, and the continuation is
  // not on the test thread.
  EXPECT_NE(continuation_thread, job);
  EXPECT_NE(continuation_thread, std::this_thread::get_id());
  EXPECT_NE(task_thread.get_future().get(), job);
}

TEST(TaskRuntime, AWaitingTaskHoldsNoRuntimeThread) {
  // One runtime thread: while a job of the first task is blocked, a second task still runs.
  TaskRuntime runtime(1, 2);
  Gate gate;
  std::promise<void> second_ran;
  std::promise<bool> first_done;
  runtime.spawn([&] {
    // The first task's job stays blocked on the gate until after the second task has run.
    runtime.run_blocking([&] { gate.wait(); },
                         [&](bool completed, const std::string&) { first_done.set_value(completed); });
  });
  runtime.spawn([&] { second_ran.set_value(); });
  EXPECT_EQ(second_ran.get_future().wait_for(10s), std::future_status::ready);
  gate.open();
  auto done = first_done.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // completed is true once the job has returned normally.
  EXPECT_TRUE(done.get());
}

TEST(TaskRuntime, AJobThatThrowsEndsWithoutCompletingAndSaysWhatHappened) {
  struct Case {
    const char* name;
    std::function<void()> job;
    std::string error;
  };
  // The error is "the work failed", with ": " and the exception's text added when it has one; an
  // exception not derived from std::exception gets its own text.
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("disk full"); }, "the work failed: disk full"},
      {"one without a text", [] { throw std::runtime_error(""); }, "the work failed"},
      {"something else", [] { throw 3; }, "the work failed with an exception of an unknown kind"},
  };
  TaskRuntime runtime(1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both forms: with a result and without.
    std::promise<std::pair<bool, std::string>> valued;
    runtime.run_blocking<int>(
        [job = c.job]() -> int {
          job();
          return 1;
        },
        [&](std::optional<int> value, const std::string& error) {
          valued.set_value({value.has_value(), error});
        });
    std::promise<std::pair<bool, std::string>> plain;
    runtime.run_blocking(c.job, [&](bool completed, const std::string& error) {
      plain.set_value({completed, error});
    });
    // Both continuations report no result and the same text.
    for (auto* outcome : {&valued, &plain}) {
      auto f = outcome->get_future();
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(f.get(), std::make_pair(false, c.error));
    }
  }
  // The pool goes on.
  std::promise<int> next;
  // The throws did not stop the pool: a later job still runs and gives 7.
  runtime.run_blocking<int>([] { return 7; },
                            [&](std::optional<int> v, const std::string&) { next.set_value(v.value_or(0)); });
  EXPECT_EQ(next.get_future().get(), 7);
}

TEST(TaskRuntime, ShutdownEndsPendingJobsWithoutCompletingAndRunsTheirContinuations) {
  std::atomic<int> completed{0};
  std::atomic<int> abandoned{0};
  std::atomic<int> ran{0};
  std::string error_text;
  std::mutex error_mutex;
  Gate gate;
  std::promise<void> first_started;
  std::thread opener;
  {
    // With its thread busy in the gated job, the five jobs below can only queue.
    TaskRuntime runtime(1, 1);
    // start_blocking is given the job alone, with no continuation.
    runtime.start_blocking([&] {
      first_started.set_value();
      gate.wait();
    });
    ASSERT_EQ(first_started.get_future().wait_for(10s), std::future_status::ready);
    for (int i = 0; i < 5; ++i) {
      runtime.run_blocking<int>(
          [&] {
            ++ran;
            return 1;
          },
          [&](std::optional<int> value, const std::string& error) {
            if (value) {
              ++completed;
            } else {
              ++abandoned;
              std::lock_guard lock(error_mutex);
              error_text = error;
            }
          });
    }
    // The gate opens from another thread after 100 ms, while the destructor at the end of the
    // scope is waiting for the running job.
    opener = std::thread([&] {
      std::this_thread::sleep_for(100ms);
      gate.open();
    });
  }  // the destructor waits for the running job, not for the queued ones
  // The opener may still be inside the gate when the job has left it.
  opener.join();
  // None of the queued jobs ran, and each of the five continuations was called with no value and
  // the shutdown text.
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(completed.load(), 0);
  EXPECT_EQ(abandoned.load(), 5);
  EXPECT_EQ(error_text, "the task runtime is shutting down");
}

TEST(TaskRuntime, ManyTasksAndJobsAllFinish) {
  // 200 tasks each return their index, so the sum must be 0 + 1 + … + 199 = 19900.
  constexpr int kCount = 200;
  std::atomic<int> sum{0};
  std::promise<void> all;
  std::atomic<int> left{kCount};
  TaskRuntime runtime(3, 4);
  for (int i = 0; i < kCount; ++i) {
    runtime.spawn([&, i] {
      runtime.run_blocking<int>([i] { return i; },
                                [&](std::optional<int> v, const std::string&) {
                                  // The -100000 default makes any missing value show in the sum.
                                  sum += v.value_or(-100000);
                                  if (--left == 0) all.set_value();
                                });
    });
  }
  ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(sum.load(), kCount * (kCount - 1) / 2);
}

// A process whose address space has no room for another thread stack: the runtime says so instead of
// ending the process (as an uncaught std::system_error would), and stops the threads it had started.
TEST(TaskRuntime, ThreadsThatCannotStartAreAnErrorThatNamesTheReason) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory does not fit a tight address-space limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's own memory does not fit a tight address-space limit";
#endif
#endif
  // The limit is set in a child process, so this test process keeps its own address space.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    // The first field of /proc/self/statm is the program's total size in pages.
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    // The limit is the current size plus 4 MiB; for example 10000 pages of 4096 bytes give
    // 40960000 bytes plus 4194304, which the test expects to leave too little room for the
    // runtime's thread stacks.
    const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (4u << 20);
    const rlimit limit{room, room};
    // _exit is used throughout the child so no destructor or exit handler inherited from the
    // parent runs.
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    auto runtime = TaskRuntime::start(2, 8);
    // The child sends either started or the error text through the pipe.
    const std::string text = runtime ? std::string("started") : runtime.error_text();
    if (write(out[1], text.data(), text.size()) < 0) _exit(4);
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buffer[512];
  // Reads until the child's end of the pipe is closed, which happens at the latest when it exits.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A normal exit with code 0 shows the failure was reported as a value, not as a crash.
  ASSERT_TRUE(WIFEXITED(status)) << "the process was ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The text starts with the fixed prefix and has a reason after it.
  EXPECT_EQ(text.rfind("the task runtime's threads cannot start: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("the task runtime's threads cannot start: ").size()) << text;
}

}  // namespace
