/*
 * Starts POSIX threads with a chosen stack size and name, either detached or joinable, and runs
 * each body inside a catch-all so that an exception escaping it is reported instead of leaving
 * thread_main. The body and name travel to the new thread in a heap-allocated Start record.
 * thread_main owns that record once pthread_create succeeds, and start() deletes it when the
 * thread never began. JoinableThread keeps the id and joins it through join() or its destructor.
 */
#include "runtime/threads.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/report.h"

namespace tracker {

namespace {

struct Start {
  std::function<void()> body;
  std::string name;
};

// Takes ownership of the Start record, so it is freed whichever way the body ends. The name is cut
// to 15 bytes because Linux thread names are limited to 16 bytes including the terminator.
void* thread_main(void* data) {
  std::unique_ptr<Start> start(static_cast<Start*>(data));
  if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  try {
    start->body();
  } catch (const std::exception& e) {
    report_line("thread " + start->name + " ended by an error: " + e.what());
  } catch (...) {
    report_line("thread " + start->name + " ended by an error");
  }
  return nullptr;
}

// Each step runs only while rc is still 0, so the first failing call is the one whose reason is
// returned. The attribute object is destroyed on both outcomes.
Result<pthread_t> start(std::function<void()> body, const ThreadOptions& options, bool detached) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return make_error(std::strerror(rc));
  int rc = pthread_attr_setstacksize(&attr, options.stack_size);
  if (rc == 0 && detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id{};
  auto* data = new Start{std::move(body), options.name};
  if (rc == 0) rc = pthread_create(&id, &attr, thread_main, data);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete data;
    return make_error(std::strerror(rc));
  }
  return id;
}

}  // namespace

JoinableThread::~JoinableThread() {
  join();
}

// Resetting the id makes a second join(), the destructor after join(), and a moved-from handle do
// nothing.
void JoinableThread::join() {
  if (id_) pthread_join(*id_, nullptr);
  id_.reset();
}

Result<void> start_detached_thread(std::function<void()> body, const ThreadOptions& options) {
  auto id = start(std::move(body), options, true);
  if (!id) return id.error();
  return {};
}

Result<JoinableThread> start_joinable_thread(std::function<void()> body, const ThreadOptions& options) {
  auto id = start(std::move(body), options, false);
  if (!id) return id.error();
  return JoinableThread(*id);
}

// std::abort ends the process without unwinding, so nothing after the report runs.
void fatal(std::string_view message) {
  report_line(message);
  std::abort();
}

}  // namespace tracker
