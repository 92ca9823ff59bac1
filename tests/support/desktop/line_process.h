#pragma once
// A child process spoken to one line at a time (tests/support/desktop/*.py helpers) while the test's GLib
// main context keeps running, so that the code under test can answer the child's D-Bus calls. Every wait is
// bounded.

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tracker::testing {

class LineProcess {
 public:
  explicit LineProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    GError* error = nullptr;
    gboolean ok = g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                           static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                           nullptr, &pid_, &in_, &out_, nullptr, &error);
    if (!ok) {
      error_ = error->message;
      g_error_free(error);
      return;
    }
    fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
  }

  ~LineProcess() {
    if (pid_ > 0) {
      send("quit");
      if (!wait_exit(std::chrono::seconds(3))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }

  void send(const std::string& line) {
    std::string text = line + "\n";
    if (in_ >= 0 && write(in_, text.data(), text.size()) < 0) error_ = "write to child failed";
  }

  // The next line, while the main context runs; nullopt after `timeout` or at the child's end.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        char chunk[4096];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n > 0) {
          buffer_.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
          return std::nullopt;
        }
      }
    }
  }

  // Sends a command and parses its one-line JSON answer (a null value when none came in time).
  nlohmann::json ask(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    send(line);
    auto answer = read_line(timeout);
    if (!answer) return nullptr;
    return nlohmann::json::parse(*answer, nullptr, false);
  }

  bool wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      g_usleep(10000);
    }
    return false;
  }

 private:
  GPid pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string error_;
};

// Runs the default main context until `done` holds or `timeout` passes.
template <class F>
bool spin_until(F done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
  }
  return true;
}

}  // namespace tracker::testing
