/*
 * The constructor binds a loopback socket on a port the system chooses and starts one thread that
 * accepts connections. `serve` reads the request head, parses it into an `UpdateRequest`, calls
 * the hook without holding the lock, records the request and answers from the route table.
 * `route`, `on_request` and `requests` share `routes_`, `hook_` and `requests_` with that thread
 * under `mutex_`. Tests can therefore change routes and read requests while the server runs.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the self-update tests: one request per connection, answered by a
// handler, every request recorded. Every wait is bounded and ends when the server is destroyed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tracker::testing {

struct UpdateRequest {
  std::string method;
  std::string target;
  // A header repeated in one request keeps only its last value.
  std::map<std::string, std::string> headers;  // names in lower case
};

struct UpdateReply {
  int status = 200;
  std::string body;
  std::string reason = "Whatever";  // the client must take the phrase from the code, not from here
  bool close_delimited = false;     // no Content-Length: the body ends when the connection closes
};

class UpdateTestServer {
 public:
  UpdateTestServer() {
    // The port stays 0 in `addr`, so `bind` picks a free port, and `getsockname` then reads it
    // back.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, so `fd_` and `port_` are already set when `loop` runs.
    thread_ = std::thread([this] { loop(); });
  }
  // `loop` notices `stop_` within one 50 ms poll. The socket is closed only after the thread has
  // ended, so `accept4` never sees a closed descriptor.
  ~UpdateTestServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  UpdateTestServer(const UpdateTestServer&) = delete;
  UpdateTestServer& operator=(const UpdateTestServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Replies by path; a path without a route gets 404.
  void route(const std::string& path, UpdateReply reply) {
    std::lock_guard lock(mutex_);
    // A second call for the same path replaces the earlier reply.
    routes_[path] = std::move(reply);
  }
  // Runs on the server's thread for each request, before it is answered.
  void on_request(std::function<void(const UpdateRequest&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // A copy is returned, so callers can iterate over it while the server thread appends.
  std::vector<UpdateRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.target);
    return out;
  }

 private:
  // `serve` runs on this same thread, so connections are handled one at a time.
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    std::string in;
    // Reading stops at the blank line ending the head or at 64 KiB, and any request body is never
    // read. Each read waits up to 5 seconds. A silent or closed client gets no reply and its
    // request is not recorded.
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      char buf[4096];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    UpdateRequest req;
    std::size_t line_end = in.find("\r\n");
    std::string first = in.substr(0, line_end);
    // The method runs up to the first space, and the target lies between the first and second
    // spaces.
    std::size_t s1 = first.find(' ');
    std::size_t s2 = first.find(' ', s1 + 1);
    req.method = first.substr(0, s1);
    req.target = first.substr(s1 + 1, s2 - s1 - 1);
    std::size_t pos = line_end + 2;
    while (true) {
      std::size_t e = in.find("\r\n", pos);
      // `e == pos` is the empty line that ends the headers.
      if (e == std::string::npos || e == pos) break;
      std::string h = in.substr(pos, e - pos);
      std::size_t colon = h.find(':');
      std::string name = h.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Spaces after the colon are skipped, while trailing ones are kept.
      std::size_t v = colon + 1;
      while (v < h.size() && h[v] == ' ') ++v;
      req.headers[name] = h.substr(v);
      pos = e + 2;
    }
    // The hook is copied under the lock and called without it, so a hook may call `route` or
    // `requests` without deadlocking.
    std::function<void(const UpdateRequest&)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(req);
    UpdateReply reply{404, "no such route", "Nope"};
    {
      std::lock_guard lock(mutex_);
      // The request is recorded after the hook has run and before the reply is sent.
      requests_.push_back(req);
      if (auto it = routes_.find(req.target); it != routes_.end()) reply = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    // A 204 reply gets neither a length nor a body. A close-delimited reply omits the length, so
    // the client must read until the connection closes.
    if (reply.status != 204 && !reply.close_delimited)
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (reply.status != 204) out += reply.body;
    std::size_t done = 0;
    while (done < out.size()) {
      // `MSG_NOSIGNAL` turns a client that closed early into an error return instead of a SIGPIPE,
      // and the loop resumes after partial sends.
      ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, UpdateReply> routes_;
  std::function<void(const UpdateRequest&)> hook_;
  std::vector<UpdateRequest> requests_;
  std::thread thread_;
};

}  // namespace tracker::testing
