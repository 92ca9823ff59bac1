#pragma once
// Helpers for tests that drive real programs in a private desktop session: a child process with its stdin and
// stdout (lines, collected on a thread, waited for with a bound), and X11 looks at a window.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tests {

using namespace std::chrono_literals;

class Child {
 public:
  // Starts argv[0] with the given extra environment ("NAME=value"); stdout and stdin are piped, stderr is
  // kept (and collected when capture_stderr).
  explicit Child(std::vector<std::string> argv, std::vector<std::string> env = {},
                 bool capture_stderr = false) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (capture_stderr) dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      for (auto& e : env) {
        if (!e.empty() && e.front() == '-')
          unsetenv(e.c_str() + 1);
        else
          putenv(e.data());
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    readers_.emplace_back([this, fd = out[0]] { read_lines(fd, lines_); });
    readers_.emplace_back([this, fd = err[0]] { read_lines(fd, errors_); });
  }

  ~Child() {
    if (stdin_ >= 0) close(stdin_);
    if (!exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (auto& t : readers_) t.join();
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    if (write(stdin_, text.data(), text.size()) < 0) std::abort();
  }

  // The first line (from `from` on) that satisfies pred, within the time given.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                       std::chrono::milliseconds within = 60s, std::size_t from = 0) {
    return wait_in(lines_, pred, within, from);
  }
  std::optional<std::string> wait_prefix(const std::string& prefix, std::chrono::milliseconds within = 60s,
                                         std::size_t from = 0) {
    return wait_line([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, within, from);
  }
  std::optional<std::string> wait_error_line(const std::function<bool(const std::string&)>& pred,
                                             std::chrono::milliseconds within = 60s) {
    return wait_in(errors_, pred, within, 0);
  }
  std::size_t line_count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The exit status (the code, or 128 + signal), within the time given.
  std::optional<int> wait_exit(std::chrono::milliseconds within = 60s) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  pid_t pid() const { return pid_; }

  // Every stderr line once the program has ended (after wait_exit) and its output has closed, also in the
  // processes it started.
  std::vector<std::string> all_error_lines() {
    for (auto& t : readers_) t.join();
    readers_.clear();
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  void read_lines(int fd, std::vector<std::string>& into) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto cut = pending.find('\n'); cut != std::string::npos; cut = pending.find('\n')) {
        {
          std::lock_guard lock(mutex_);
          into.push_back(pending.substr(0, cut));
        }
        changed_.notify_all();
        pending.erase(0, cut + 1);
      }
    }
    close(fd);
  }

  std::optional<std::string> wait_in(std::vector<std::string>& lines,
                                     const std::function<bool(const std::string&)>& pred,
                                     std::chrono::milliseconds within, std::size_t from) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, within, [&] {
      for (std::size_t i = from; i < lines.size(); ++i) {
        if (pred(lines[i])) {
          found = lines[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> exit_code_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::string> errors_;
  std::vector<std::thread> readers_;
};

// Polls cond every 50 ms until it holds or the time is up.
// A display for test code that asks about other clients' windows. Such a window can go away while it is
// looked at (the program's window being rebuilt, a menu closing); the X error then fails that one request,
// which returns 0, instead of ending the test process through Xlib's default handler.
inline Display* open_display_trapping_errors() {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  return XOpenDisplay(nullptr);
}

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds within = 10s) {
  auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

struct Rgb {
  int r, g, b;
};

// A window's pixels as the X server has them, saved as PNG to $TRACKER_ARTIFACTS/<name> when that is set.
class Screenshot {
 public:
  Screenshot(Display* display, Window window, const std::string& name) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    width_ = attributes.width;
    height_ = attributes.height;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(width_),
                              static_cast<unsigned>(height_), AllPlanes, ZPixmap);
    if (!image) return;
    pixels_.resize(static_cast<std::size_t>(width_ * height_));
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        unsigned long p = XGetPixel(image, x, y);
        pixels_[static_cast<std::size_t>(y * width_ + x)] = {static_cast<int>((p >> 16) & 0xff),
                                                             static_cast<int>((p >> 8) & 0xff),
                                                             static_cast<int>(p & 0xff)};
      }
    }
    XDestroyImage(image);
    if (const char* folder = std::getenv("TRACKER_ARTIFACTS")) save(std::string(folder) + "/" + name);
  }

  bool ok() const { return !pixels_.empty(); }
  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const { return pixels_[static_cast<std::size_t>(y * width_ + x)]; }

 private:
  void save(const std::string& path) const {
    std::vector<guchar> rgb;
    for (const auto& p : pixels_) {
      rgb.push_back(static_cast<guchar>(p.r));
      rgb.push_back(static_cast<guchar>(p.g));
      rgb.push_back(static_cast<guchar>(p.b));
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width_, height_,
                                                 width_ * 3, nullptr, nullptr);
    gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
  }

  int width_ = 0;
  int height_ = 0;
  std::vector<Rgb> pixels_;
};

inline bool near(Rgb a, Rgb b, int tolerance = 12) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

inline bool urgent(Display* display, Window window) {
  XWMHints* hints = XGetWMHints(display, window);
  if (!hints) return false;
  bool set = (hints->flags & XUrgencyHint) != 0;
  XFree(hints);
  return set;
}

inline bool mapped(Display* display, Window window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  return attributes.map_state == IsViewable;
}

}  // namespace tests
