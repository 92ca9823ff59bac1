#pragma once
// Threads with a chosen stack size and name (pthread attributes), started detached or joinable.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/result.h"

namespace tracker {

inline constexpr std::size_t kDefaultThreadStack = std::size_t{2} * 1024 * 1024;

struct ThreadOptions {
  std::size_t stack_size = kDefaultThreadStack;
  std::string name;  // empty: the thread keeps the name it inherits; at most 15 bytes are used
};

// A started joinable thread; join() waits for its end (once).
class JoinableThread {
 public:
  explicit JoinableThread(pthread_t id) : id_(id) {}
  JoinableThread(JoinableThread&& other) noexcept : id_(other.id_) { other.id_.reset(); }
  JoinableThread& operator=(JoinableThread&&) = delete;
  ~JoinableThread();  // joins when join() was not called
  void join();

 private:
  std::optional<pthread_t> id_;
};

// Starts body on a new thread; an exception that slips out of body is reported on stderr and the thread ends.
// The error names the system's reason.
Result<void> start_detached_thread(std::function<void()> body, const ThreadOptions& options = {});
Result<JoinableThread> start_joinable_thread(std::function<void()> body, const ThreadOptions& options = {});

// For threads the program cannot go on without: the report goes to stderr and the process ends at once.
[[noreturn]] void fatal(std::string_view message);

// Runs body on its own thread and waits for its result. A thread that cannot be started is fatal, with
// `failure` followed by the system's error.
template <class T>
T run_on_thread_and_wait(std::function<T()> body, const ThreadOptions& options, std::string_view failure) {
  std::optional<T> result;
  auto started = start_joinable_thread([&] { result.emplace(body()); }, options);
  if (!started) fatal(std::string(failure) + ": " + started.error_text());
  started->join();
  if (!result) fatal(std::string(failure) + ": the thread ended without a result");
  return std::move(*result);
}

}  // namespace tracker
