/*
 * Runs short tasks on a pool of runtime threads and blocking jobs on a separate pool of worker
 * threads, with one mutex and two queues in Impl. A worker runs a job's work and then posts its
 * continuation as a task, passing an empty string on success or a failure text. Every continuation
 * therefore runs on a runtime thread. The destructor stops the workers first, turns queued jobs
 * into kShuttingDown continuations and joins the workers. Only then does it let the runtime
 * threads drain their queue and end.
 */
#include "runtime/task_runtime.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/report.h"

namespace tracker::runtime {

namespace {

// A body that throws must not take its thread (or the process) with it.
void run_guarded(const std::function<void()>& fn, const char* what) {
  try {
    fn();
  } catch (const std::exception& e) {
    report_line(std::string(what) + " failed: " + e.what());
  } catch (...) {
    report_line(std::string(what) + " failed");
  }
}

}  // namespace

// Each thread's lambda holds its own shared_ptr to Impl, so the queues stay alive for as long as
// any thread runs.
struct TaskRuntime::Impl {
  std::mutex mutex;
  std::condition_variable tasks_ready;
  std::condition_variable jobs_ready;
  std::deque<std::function<void()>> tasks;
  struct Job {
    std::function<void()> work;
    std::function<void(const std::string&)> done;
  };
  std::deque<Job> jobs;
  bool stopping = false;      // no new job starts
  bool workers_gone = false;  // no job runs any more: the runtime threads may end once their queue is empty
  std::vector<std::thread> runtime_threads;
  std::vector<std::thread> worker_threads;

  void post_task(std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
    }
    tasks_ready.notify_one();
  }

  void runtime_loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        tasks_ready.wait(lock, [&] { return !tasks.empty() || workers_gone; });
        // A runtime thread returns only when its queue is empty, so continuations posted before
        // workers_gone was set still run.
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      run_guarded(task, "task");
    }
  }

  void worker_loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        jobs_ready.wait(lock, [&] { return !jobs.empty() || stopping; });
        // Once stopping is set, no further job is taken, even if the predicate woke the thread for
        // a queued one.
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      std::string failure;
      try {
        job.work();
      } catch (const std::exception& e) {
        report_line(std::string("blocking job failed: ") + e.what());
        const std::string what = e.what();
        // An empty failure means success, so the text is never empty: a what() of "disk full"
        // gives "the work failed: disk full", and an empty what() gives "the work failed".
        failure = what.empty() ? std::string("the work failed") : "the work failed: " + what;
      } catch (...) {
        report_line("blocking job failed");
        failure = "the work failed with an exception of an unknown kind";
      }
      // The continuation is queued after the lock is released, because post_task takes the same
      // mutex itself.
      post_task([done = std::move(job.done), failure = std::move(failure)] { done(failure); });
    }
  }
};

TaskRuntime::TaskRuntime() : impl_(std::make_shared<Impl>()) {}

TaskRuntime::TaskRuntime(unsigned runtime_threads, unsigned worker_threads) : TaskRuntime() {
  if (auto failed = launch(runtime_threads, worker_threads)) {
    // The delegating constructor has already finished, so the destructor runs on this throw and
    // joins any threads that did start.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), *failed);
  }
}

Result<std::unique_ptr<TaskRuntime>> TaskRuntime::start(unsigned runtime_threads, unsigned worker_threads) {
  std::unique_ptr<TaskRuntime> runtime(new TaskRuntime());
  // The threads already running are stopped and joined when `runtime` goes.
  if (auto failed = runtime->launch(runtime_threads, worker_threads)) {
    return make_error("the task runtime's threads cannot start: " + *failed);
  }
  return runtime;
}

std::optional<std::string> TaskRuntime::launch(unsigned runtime_threads, unsigned worker_threads) {
  // A count of zero is raised to one, so each pool has a thread and queued work is never left
  // without one.
  if (runtime_threads == 0) runtime_threads = 1;
  if (worker_threads == 0) worker_threads = 1;
  try {
    for (unsigned i = 0; i < runtime_threads; ++i)
      impl_->runtime_threads.emplace_back([impl = impl_] { impl->runtime_loop(); });
    for (unsigned i = 0; i < worker_threads; ++i)
      impl_->worker_threads.emplace_back([impl = impl_] { impl->worker_loop(); });
  } catch (const std::system_error& e) {
    // Threads started before the failure stay in the vectors, and the destructor stops and joins
    // them.
    return e.code().message();
  }
  return std::nullopt;
}

TaskRuntime::~TaskRuntime() {
  std::deque<Impl::Job> abandoned;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Jobs are swapped out under the lock, so no worker can pick one up after stopping is set.
    abandoned.swap(impl_->jobs);
  }
  impl_->jobs_ready.notify_all();
  // Jobs that never started end without completing; their continuations still run.
  for (auto& job : abandoned) impl_->post_task([done = std::move(job.done)] { done(kShuttingDown); });
  for (auto& t : impl_->worker_threads) t.join();
  {
    std::lock_guard lock(impl_->mutex);
    // workers_gone is set only after every worker has joined, so each continuation a worker posts
    // is queued before any runtime thread may exit.
    impl_->workers_gone = true;
  }
  impl_->tasks_ready.notify_all();
  for (auto& t : impl_->runtime_threads) t.join();
}

void TaskRuntime::spawn(std::function<void()> task) {
  impl_->post_task(std::move(task));
}

void TaskRuntime::run_blocking(std::function<void()> job,
                               std::function<void(bool, const std::string&)> then) {
  // The first argument given to then is true exactly when the failure text is empty.
  submit_job(std::move(job),
             [then = std::move(then)](const std::string& failure) { then(failure.empty(), failure); });
}

void TaskRuntime::start_blocking(std::function<void()> job) {
  submit_job(std::move(job), [](const std::string&) {});
}

void TaskRuntime::submit_job(std::function<void()> job, std::function<void(const std::string&)> done) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopping) {
      impl_->jobs.push_back({std::move(job), std::move(done)});
      impl_->jobs_ready.notify_one();
      return;
    }
  }
  // After shutdown begins, the job is dropped and only its continuation runs, with kShuttingDown.
  // It is posted outside the locked block because post_task locks the same non-recursive mutex.
  impl_->post_task([done = std::move(done)] { done(kShuttingDown); });
}

}  // namespace tracker::runtime
