#include "http_test_server.h"

#include "base/http_reason.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef TRACKER_TEST_CERT_DIR
#error "TRACKER_TEST_CERT_DIR must name the folder of the test certificates"
#endif

namespace tracker::testing {
namespace {

using Clock = std::chrono::steady_clock;
// Every wait on a connection gives up this long after the accept, so a client that never reads or
// closes cannot hold the destructor's join any longer.
constexpr auto kConnectionBound = std::chrono::seconds(30);

// Header names compare case-insensitively. The unsigned char cast keeps tolower defined for bytes
// above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string cert_dir() {
  return TRACKER_TEST_CERT_DIR;
}

// An unknown code gets "Status", so the status line always has a reason text.
std::string reason_for(int status) {
  const std::string_view phrase = tracker::http_reason_phrase(status);
  return phrase.empty() ? std::string("Status") : std::string(phrase);
}

// One accepted connection, plain or TLS, on a non-blocking socket; every wait gives up when the server stops
// or the connection has lasted too long.
class Conn {
 public:
  // The Conn owns the socket and the SSL object. The destructor shuts TLS down, frees it and
  // closes the socket, and copying is deleted so that happens only once.
  Conn(int fd, SSL* ssl, const std::atomic<bool>& stopping)
      : fd_(fd), ssl_(ssl), stopping_(stopping), until_(Clock::now() + kConnectionBound) {}
  ~Conn() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Polls in 20 ms steps so a stop or the connection bound is noticed. Any reported event counts,
  // including errors or hangup, and the caller's next read or write reveals which. EINTR retries.
  bool wait(short events) const {
    while (!stopping_ && Clock::now() < until_) {
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, 20);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  bool handshake() {
    if (ssl_ == nullptr) return true;
    // On a non-blocking socket SSL_accept asks to read or write again. retry waits for that and
    // loops; any other error fails the handshake.
    for (;;) {
      const int r = SSL_accept(ssl_);
      if (r == 1) return true;
      if (!retry(SSL_get_error(ssl_, r))) return false;
    }
  }

  // > 0 bytes read, 0 at the end of the stream, < 0 on failure.
  long read(char* buffer, std::size_t size) {
    for (;;) {
      if (ssl_ != nullptr) {
        // SSL_read takes an int length, so each call is capped at 1 MiB.
        const int r = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
        if (r > 0) return r;
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (!retry(e)) return -1;
      } else {
        const auto r = ::recv(fd_, buffer, size, 0);
        if (r >= 0) return static_cast<long>(r);
        // EAGAIN or EINTR waits for readability and tries again; other errors, or a wait that
        // gives up, count as failure.
        if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || !wait(POLLIN)) return -1;
      }
    }
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        const int r =
            SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (r > 0) {
          data.remove_prefix(static_cast<std::size_t>(r));
          continue;
        }
        if (!retry(SSL_get_error(ssl_, r))) return false;
      } else {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal.
        const auto r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (r > 0) {
          data.remove_prefix(static_cast<std::size_t>(r));
          continue;
        }
        if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || !wait(POLLOUT)) return false;
      }
    }
    return true;
  }

  // Ends what this side sends (the peer reads the end of the stream) and keeps reading.
  void end_output() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

  // Holds the connection until the peer closes it (or the server stops).
  void hold() {
    // Reads and discards until end of stream, failure, a stop, or the 30-second bound.
    char buffer[4096];
    while (read(buffer, sizeof buffer) > 0) {
    }
  }

  // The peer has closed its side (plain connections: an orderly end of stream is waiting to be read).
  bool peer_closed() const {
    // TLS connections always say no, since a peek on the raw socket would see TLS records rather
    // than the stream's end. recv returning 0 means an orderly close; -1 without data means still
    // open.
    if (ssl_ != nullptr) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  // Sleeps in 5 ms steps and ends early when the server stops; a zero span returns at once.
  void pause(std::chrono::milliseconds span) const {
    const auto end = Clock::now() + span;
    while (!stopping_ && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  // Maps OpenSSL's want-read and want-write onto a wait for the socket. Any other error is final.
  bool retry(int ssl_error) {
    if (ssl_error == SSL_ERROR_WANT_READ) return wait(POLLIN);
    if (ssl_error == SSL_ERROR_WANT_WRITE) return wait(POLLOUT);
    return false;
  }

  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
  Clock::time_point until_;
};

std::optional<RecordedRequest> read_request(Conn& conn) {
  RecordedRequest request;
  std::string& raw = request.raw;
  char buffer[16384];
  std::size_t head_end = std::string::npos;
  // Reads until the blank line that ends the head, and gives up past 1 MiB or at an early end of
  // stream. raw keeps every byte received.
  while ((head_end = raw.find("\r\n\r\n")) == std::string::npos) {
    if (raw.size() > (1u << 20)) return std::nullopt;
    const long n = conn.read(buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  std::string_view head(raw.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  // "GET /a HTTP/1.1" splits at its first two spaces into method "GET" and target "/a".
  std::string_view request_line = head.substr(0, line_end);
  const auto first = request_line.find(' ');
  const auto second = request_line.find(' ', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  request.method = std::string(request_line.substr(0, first));
  request.target = std::string(request_line.substr(first + 1, second - first - 1));
  // Lines without a colon are skipped, and leading spaces are trimmed from values. The loop stops
  // once no further CRLF is found.
  while (line_end != std::string_view::npos && line_end < head.size()) {
    const auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line =
        head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  std::size_t length = 0;
  // Only Content-Length frames a request body, so a request without it has an empty body.
  if (auto cl = request.header("Content-Length")) length = std::stoul(*cl);
  const std::size_t total = head_end + 4 + length;
  while (raw.size() < total) {
    const long n = conn.read(buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  request.body = raw.substr(head_end + 4, length);
  return request;
}

// The first chunks take the sizes in first_chunks (a 0 is raised to 1, as a zero-size chunk would
// end the stream); the rest are 1000 bytes. A 2500-byte body with {10} gives a, 3e8, 3e8, 1ea,
// then the final 0 chunk.
std::string chunk(std::string_view body, const std::vector<std::size_t>& first_chunks) {
  std::string out;
  constexpr std::size_t kPiece = 1000;
  std::size_t next = 0;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t wanted =
        next < first_chunks.size() ? std::max<std::size_t>(first_chunks[next++], 1) : kPiece;
    const auto piece = body.substr(at, wanted);
    at += piece.size();
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size;
    out += piece;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

}  // namespace

// The first header whose name matches, ignoring case, wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  r.body = "moved";
  return r;
}

std::string test_ca_path() {
  return cert_dir() + "/ca.pem";
}
std::string test_ca_pem() {
  return read_file(test_ca_path());
}

// windowBits 31 selects the gzip wrapper. deflateBound sizes the output for a single Z_FINISH
// call, so anything short of Z_STREAM_END throws.
std::string gzip(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// Holds the TLS context and the atomic stopping flag that every Conn and accept_loop watch.
struct HttpTestServer::Tls {
  SSL_CTX* ctx = nullptr;
  std::atomic<bool> stopping{false};
  ~Tls() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

HttpTestServer::HttpTestServer(TlsCert cert)
    : tls_(cert != TlsCert::None), tls_ctx_(std::make_unique<Tls>()) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that goes away mid-reply must not end the test process
  if (tls_) {
    // Good loads "server" and any other choice loads "wrong-host". TLS 1.2 is the lowest version
    // offered.
    const std::string name = cert == TlsCert::Good ? "server" : "wrong-host";
    tls_ctx_->ctx = SSL_CTX_new(TLS_server_method());
    if (tls_ctx_->ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(tls_ctx_->ctx, (cert_dir() + "/" + name + ".pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_ctx_->ctx, (cert_dir() + "/" + name + ".key").c_str(),
                                    SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test server: cannot load " + name + " certificate from " + cert_dir());
    SSL_CTX_set_min_proto_version(tls_ctx_->ctx, TLS1_2_VERSION);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) throw std::runtime_error("test server: socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, and getsockname reads back which one.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0)
    throw std::runtime_error("test server: bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined before the workers because only it appends to workers_. The workers then
// exit within a wait step, since stopping is set, and the listening socket closes last.
HttpTestServer::~HttpTestServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  tls_ctx_->stopping = true;
  changed_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  ::close(listen_fd_);
}

std::string HttpTestServer::url(std::string_view path, std::string_view host) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
         std::string(path);
}

// Queued replies are used first-in first-out, each once, ahead of any route.
void HttpTestServer::push(Reply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

// A route's reply is copied for every request whose target matches exactly, query included, until
// replaced.
void HttpTestServer::route(std::string target, Reply reply) {
  std::lock_guard lock(mutex_);
  routes_[std::move(target)] = std::move(reply);
}

void HttpTestServer::on_request(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void HttpTestServer::set_handler(std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> HttpTestServer::targets() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.target);
  return out;
}

int HttpTestServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int HttpTestServer::abandoned_replies() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

bool HttpTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// The hook runs outside the lock and before the reply is chosen. It can call requests() or push()
// without deadlock, and a reply it pushes answers this same request.
Reply HttpTestServer::next_reply(const RecordedRequest& request) {
  std::function<void(const RecordedRequest&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(request);
  std::function<Reply(const RecordedRequest&)> handler;
  bool routed = false;
  {
    std::lock_guard lock(mutex_);
    // A request is recorded before its reply is picked; a waiter woken by changed_ sees it even if
    // the handler is still running.
    requests_.push_back(request);
    std::optional<Reply> chosen;
    if (!replies_.empty()) {
      chosen = std::move(replies_.front());
      replies_.pop_front();
    } else if (auto it = routes_.find(request.target); it != routes_.end()) {
      chosen = it->second;
    }
    if (chosen) {
      changed_.notify_all();
      return std::move(*chosen);
    }
    handler = handler_;
    routed = !routes_.empty();
  }
  changed_.notify_all();
  // The handler runs outside the lock and is used only when no queued reply or matching route
  // applied.
  if (handler) return handler(request);
  if (routed) {
    Reply missing;
    missing.status = 404;
    missing.reason = "No Such Route";  // not the usual phrase: a client must not take the phrase from here
    missing.body = "no such route";
    return missing;
  }
  return Reply{};
}

void HttpTestServer::accept_loop() {
  while (!tls_ctx_->stopping) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Polls in 20 ms steps so a stop is seen; the listening socket is non-blocking, so a failed
    // accept is just retried.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    changed_.notify_all();
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// One request per connection: each reply carries Connection: close, and the connection ends after
// it.
void HttpTestServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_ctx_->ctx);
    SSL_set_fd(ssl, fd);
  }
  Conn conn(fd, ssl, tls_ctx_->stopping);
  if (!conn.handshake()) {
    ERR_clear_error();
    return;
  }
  auto request = read_request(conn);
  if (!request) return;
  Reply reply = next_reply(*request);

  // A 204 has neither a body nor a length (RFC 9110, 15.3.5).
  const bool bodiless = reply.status == 204;
  // A 204 drops the body. Otherwise gzip comes before chunking, so chunk sizes count compressed
  // bytes.
  std::string body = bodiless ? std::string() : reply.gzip ? gzip(reply.body) : reply.body;
  if (reply.chunked && !bodiless) body = chunk(body, reply.first_chunks);
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     (reply.reason.empty() ? reason_for(reply.status) : reply.reason) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  if (reply.gzip && !bodiless) head += "Content-Encoding: gzip\r\n";
  // Chunked framing wins over close_delimited. A close-delimited reply sends no length, and its
  // body ends when the server shuts down its output.
  if (reply.chunked && !bodiless)
    head += "Transfer-Encoding: chunked\r\n";
  else if (!bodiless && !reply.close_delimited)
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";

  conn.pause(reply.delay_before_head);
  if (!conn.write_all(head)) return;
  conn.pause(reply.delay_before_body);
  // Counted as abandoned only when a body delay was asked for and the plain peer closed during it.
  if (reply.delay_before_body.count() > 0 && conn.peer_closed()) {
    std::lock_guard lock(mutex_);
    ++abandoned_;
    return;
  }
  // close_after cuts the framed body (after gzip and chunking) at that many bytes and closes the
  // connection. It takes precedence over stall_after, and a count past the end sends everything.
  if (reply.close_after) {
    conn.write_all(std::string_view(body).substr(0, *reply.close_after));
    return;
  }
  // Sends the prefix, then sends nothing more until the client closes, the server stops, or the
  // bound passes.
  if (reply.stall_after) {
    conn.write_all(std::string_view(body).substr(0, *reply.stall_after));
    conn.hold();
    return;
  }
  if (!conn.write_all(body)) return;
  if (reply.close_delimited) conn.end_output();
  // Let the client read to the end before the connection goes away.
  conn.hold();
}

}  // namespace tracker::testing
