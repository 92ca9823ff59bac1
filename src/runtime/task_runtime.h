#pragma once
// The task runtime and its pool of worker threads for blocking work, on standard threads.
//
// A task runs on a runtime thread. It hands blocking work to the worker pool and continues when that work
// ends, without holding a runtime thread meanwhile (continuation style).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "json/result.h"

namespace tracker::runtime {

class TaskRuntime {
 public:
  static constexpr const char* kShuttingDown = "the task runtime is shutting down";

  // runtime_threads run tasks and continuations; worker_threads run blocking jobs. A thread that cannot start
  // is an error naming the system's reason; the threads already started are stopped again.
  static Result<std::unique_ptr<TaskRuntime>> start(unsigned runtime_threads, unsigned worker_threads);
  // The same, for callers that own the value: a thread that cannot start throws std::system_error.
  TaskRuntime(unsigned runtime_threads, unsigned worker_threads);
  ~TaskRuntime();  // stops accepting work; pending jobs end "without completing"
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Starts a detached task on a runtime thread.
  void spawn(std::function<void()> task);

  // Hands a blocking job to the worker pool; `then` runs on a runtime thread when it ends, with the job's
  // result, or with nullopt and what happened when the job did not complete: it threw (the text says what it
  // threw) or it never started because the runtime is shutting down (kShuttingDown).
  template <class T>
  void run_blocking(std::function<T()> job, std::function<void(std::optional<T>, const std::string&)> then);
  void run_blocking(std::function<void()> job, std::function<void(bool completed, const std::string&)> then);

  // Hands a job to the worker pool without waiting for it.
  void start_blocking(std::function<void()> job);

 private:
  TaskRuntime();
  // Starts the threads; the system's reason when one cannot start.
  std::optional<std::string> launch(unsigned runtime_threads, unsigned worker_threads);
  struct Impl;
  std::shared_ptr<Impl> impl_;
  // `done` gets the empty text when the job completed, else what happened.
  void submit_job(std::function<void()> job, std::function<void(const std::string& failure)> done);
};

template <class T>
void TaskRuntime::run_blocking(std::function<T()> job,
                               std::function<void(std::optional<T>, const std::string&)> then) {
  auto slot = std::make_shared<std::optional<T>>();
  submit_job([slot, job = std::move(job)] { slot->emplace(job()); },
             [slot, then = std::move(then)](const std::string& failure) {
               if (failure.empty() && slot->has_value()) {
                 then(std::move(*slot), std::string());
               } else {
                 then(std::nullopt, failure);
               }
             });
}

}  // namespace tracker::runtime
