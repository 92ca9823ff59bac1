#pragma once
// An HTTP/1.1 server inside the test process, on 127.0.0.1 and a port of the system's choice, plain or over
// TLS with the certificates made at build time (a test CA, a server certificate for 127.0.0.1 and localhost,
// and one for another host name). It records every request byte for byte and answers with scripted replies.
//
//   tracker::testing::HttpTestServer server;            // plain HTTP; HttpTestServer(TlsCert::Good) for
//   HTTPS server.push(Reply::json(200, R"({"name":"n","legendaries":[]})"));
//   ... request server.url("/api/tracker/me") ...
//   server.requests()[0].raw                            // the request exactly as it arrived
//
// Each connection carries one request and is closed after the reply. Replies queued with push() are played in
// order; when the queue is empty a route set for the request's target answers, then the handler (if set),
// else a 200 with an empty body, or a 404 once any route is set (a server that serves files by path). Every
// wait inside the server is bounded and ends when the server is destroyed.
//
//   server.route("/download/latest.json", Reply::json(200, manifest));   // by target, as sent
//   server.targets()                                                      // {"/download/latest.json", ...}

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tracker::testing {

struct RecordedRequest {
  std::string raw;  // request line, headers and body as received
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct Reply {
  int status = 200;
  std::string reason;  // empty: the usual phrase for the status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;     // compress the body and send Content-Encoding: gzip
  bool chunked = false;  // Transfer-Encoding: chunked instead of Content-Length
  // The sizes of the first chunks, in order; every chunk after them holds 1,000 bytes.
  std::vector<std::size_t> first_chunks;
  std::chrono::milliseconds delay_before_head{0};
  std::chrono::milliseconds delay_before_body{0};
  // Send only this many bytes of the (encoded) body, then close the connection.
  std::optional<std::size_t> close_after;
  // Send only this many bytes of the body, then hold the connection open until the client goes away.
  std::optional<std::size_t> stall_after;
  // No Content-Length: the body ends where the server closes the connection (HTTP/1.0 style).
  bool close_delimited = false;

  static Reply json(int status, std::string body);
  static Reply redirect(int status, std::string location);
};

enum class TlsCert {
  None,       // plain HTTP
  Good,       // for 127.0.0.1 and localhost, signed by the test CA
  WrongHost,  // signed by the test CA, for another host name
};

// The test CA's certificate (PEM), to hand to the client's test seam.
std::string test_ca_pem();
// Where it lies on disk (for SSL_CERT_FILE).
std::string test_ca_path();

class HttpTestServer {
 public:
  explicit HttpTestServer(TlsCert cert = TlsCert::None);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (https for a TLS server); host "localhost" when asked.
  std::string url(std::string_view path = "", std::string_view host = "127.0.0.1") const;

  void push(Reply reply);
  // The reply for every request whose target is exactly `target` (a path, or the absolute address a proxy is
  // asked for); set again to change it.
  void route(std::string target, Reply reply);
  void set_handler(std::function<Reply(const RecordedRequest&)> handler);
  // Runs on the server's thread for each request once it has arrived, before any reply is chosen or sent.
  void on_request(std::function<void(const RecordedRequest&)> hook);

  std::vector<RecordedRequest> requests() const;
  // The targets of the requests, in the order they arrived.
  std::vector<std::string> targets() const;
  // Connections accepted, whether or not a request arrived on them (a failed TLS handshake included).
  int connections() const;
  // Plain HTTP only: replies with a delay_before_body whose client had already closed the connection when the
  // body was due, i.e. clients that did not wait to read the body.
  int abandoned_replies() const;
  // Waits (bounded) until this many requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Tls;
  void accept_loop();
  void serve(int fd);
  Reply next_reply(const RecordedRequest& request);

  int listen_fd_ = -1;
  int port_ = 0;
  bool tls_ = false;
  std::unique_ptr<Tls> tls_ctx_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Reply> replies_;
  std::map<std::string, Reply> routes_;
  std::function<Reply(const RecordedRequest&)> handler_;
  std::function<void(const RecordedRequest&)> hook_;
  std::vector<RecordedRequest> requests_;
  int connections_ = 0;
  int abandoned_ = 0;
  bool stopping_ = false;

  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// gzip-encodes bytes (for fixtures).
std::string gzip(std::string_view bytes);

}  // namespace tracker::testing
