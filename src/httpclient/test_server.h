#pragma once

// A tiny blocking HTTP/1.1 server on 127.0.0.1 for the client's tests: one thread accepts, one
// thread per connection reads requests (Content-Length bodies only) and hands each to a handler
// that writes whatever raw bytes the test needs. It speaks plain HTTP, or HTTPS with a
// certificate from `TestPKI`.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "httpclient/headers.h"

namespace kestro::httpclient::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
};

class TestServer;

// The server side of one connection, handed to the handler.
class Connection {
 public:
  Connection(int fd, TestServer* server, SSL* tls = nullptr)
      : fd_(fd), server_(server), tls_(tls) {}

  // Sends all of `bytes`; false once the peer is gone.
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = tls_ != nullptr ? ::SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size()))
                                  : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads what the peer sent next into `buffer`; 0 once it is gone.
  ssize_t Read(char* buffer, std::size_t size) {
    if (tls_ == nullptr) return ::recv(fd_, buffer, size, 0);
    return ::SSL_read(tls_, buffer, static_cast<int>(size));
  }
  // Ends the connection after the handler returns.
  void Close() { closed_ = true; }
  bool closed() const { return closed_; }
  // Waits for `d`, or less when the server stops; true after the full wait.
  inline bool Sleep(std::chrono::milliseconds d);
  // Waits until the server stops (a handler that never answers).
  void Hang() { Sleep(std::chrono::hours(1)); }

 private:
  int fd_;
  TestServer* server_;
  SSL* tls_;
  bool closed_ = false;
};

using Handler = std::function<void(const ReceivedRequest&, Connection&)>;

// A complete response with a Content-Length body.
inline std::string Reply(int status, std::string_view body,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// One chunk of a chunked body ("" ends the body).
inline std::string Chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// A throw-away certificate authority and a server certificate it signed for the name
// "localhost" only (no IP address), made with the openssl command in a temporary folder that
// lives as long as this object.
class TestPKI {
 public:
  TestPKI() {
    char pattern[] = "/tmp/kestro-pki-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir_ = pattern;
    Write("ca.cnf",
          "[req]\ndistinguished_name = dn\nx509_extensions = ext\nprompt = no\n"
          "[dn]\nCN = Kestro Test CA\n"
          "[ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign\n"
          "subjectKeyIdentifier = hash\n");
    Write("server.cnf", "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = localhost\n");
    Write("server.ext",
          "basicConstraints = CA:FALSE\nsubjectAltName = DNS:localhost\n"
          "extendedKeyUsage = serverAuth\nauthorityKeyIdentifier = keyid\n");
    const std::string d = dir_.string() + "/";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    Run("openssl req -x509 -days 2 -config " + d + "ca.cnf" + key + " -keyout " + d +
        "ca.key -out " + d + "ca.pem");
    Run("openssl req -new -config " + d + "server.cnf" + key + " -keyout " + d +
        "server.key -out " + d + "server.csr");
    Run("openssl x509 -req -days 2 -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d +
        "ca.key -CAcreateserial -extfile " + d + "server.ext -out " + d + "server.pem");
  }
  ~TestPKI() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  // The authority's certificate (PEM), to trust it.
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string cert_file() const { return (dir_ / "server.pem").string(); }
  std::string key_file() const { return (dir_ / "server.key").string(); }

 private:
  void Write(const char* name, std::string_view text) const { std::ofstream(dir_ / name) << text; }
  static void Run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      ADD_FAILURE() << "failed: " << command;
    }
  }

  std::filesystem::path dir_;
};

// The certificate and key an HTTPS test server presents.
struct TLSIdentity {
  std::string cert_file;
  std::string key_file;
};

class TestServer {
 public:
  explicit TestServer(Handler handler) : handler_(std::move(handler)) { Listen(); }

  // An HTTPS server presenting `identity`.
  TestServer(Handler handler, const TLSIdentity& identity) : handler_(std::move(handler)) {
    // A peer that goes away mid-write must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    tls_ = ::SSL_CTX_new(::TLS_server_method());
    if (tls_ == nullptr ||
        ::SSL_CTX_use_certificate_chain_file(tls_, identity.cert_file.c_str()) != 1 ||
        ::SSL_CTX_use_PrivateKey_file(tls_, identity.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::abort();
    }
    Listen();
  }

  ~TestServer() {
    Stop();
    if (tls_ != nullptr) ::SSL_CTX_free(tls_);
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    stop_cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }

  int port() const { return port_; }
  // The URL of `path` on this server, reached as `host` (which must lead to 127.0.0.1).
  std::string URL(std::string_view path, std::string_view host = "127.0.0.1") const {
    return std::string(tls_ != nullptr ? "https://" : "http://") + std::string(host) + ":" +
           std::to_string(port_) + std::string(path);
  }
  // TCP connections accepted so far.
  int connections() const { return connections_.load(); }
  // Connections ended so far.
  int closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Waits until `n` connections have ended in all; false when that does not happen in `d`.
  bool WaitForClosed(int n, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return closed_cv_.wait_for(lock, d, [&] { return closed_ >= n; });
  }
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  bool SleepUnlessStopped(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
  }

 private:
  void Listen() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 512) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  void AcceptLoop() {
    while (true) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      connections_.fetch_add(1);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    SSL* tls = nullptr;
    if (tls_ != nullptr) {
      tls = ::SSL_new(tls_);
      if (tls == nullptr || ::SSL_set_fd(tls, fd) != 1 || ::SSL_accept(tls) != 1) {
        return Finish(fd, tls);
      }
    }
    std::string buffer;
    char chunk[16384];
    Connection conn(fd, this, tls);
    while (!conn.closed()) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = conn.Read(chunk, sizeof chunk);
        if (n <= 0) return Finish(fd, tls);
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      ReceivedRequest req;
      std::string_view head(buffer.data(), head_end);
      std::size_t line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      std::size_t sp1 = request_line.find(' ');
      std::size_t sp2 = request_line.rfind(' ');
      req.method = std::string(request_line.substr(0, sp1));
      req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        std::size_t colon = line.find(':');
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.headers.Add(line.substr(0, colon), value);
        pos = end + 2;
      }
      std::size_t length =
          std::strtoul(std::string(req.headers.Get("Content-Length")).c_str(), nullptr, 10);
      buffer.erase(0, head_end + 4);
      while (buffer.size() < length) {
        ssize_t n = conn.Read(chunk, sizeof chunk);
        if (n <= 0) return Finish(fd, tls);
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      req.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      handler_(req, conn);
    }
    Finish(fd, tls);
  }

  void Finish(int fd, SSL* tls = nullptr) {
    if (tls != nullptr) ::SSL_free(tls);
    {
      std::lock_guard lock(mu_);
      std::erase(open_fds_, fd);
      ::close(fd);
      ++closed_;
    }
    closed_cv_.notify_all();
  }

  Handler handler_;
  SSL_CTX* tls_ = nullptr;  // HTTPS when set
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::condition_variable closed_cv_;
  int closed_ = 0;                         // guarded by mu_
  bool stopping_ = false;                  // guarded by mu_
  std::vector<int> open_fds_;              // guarded by mu_
  std::vector<std::thread> workers_;       // guarded by mu_
  std::vector<ReceivedRequest> requests_;  // guarded by mu_
};

bool Connection::Sleep(std::chrono::milliseconds d) { return server_->SleepUnlessStopped(d); }

// A peer that answers every request with one fixed status and JSON body (a stand-in for a
// hosted service in client tests).
struct FixedAnswerServer {
  FixedAnswerServer(int status, std::string body)
      : server([status, body](const ReceivedRequest&, Connection& c) {
          c.Write(Reply(status, body, {{"Content-Type", "application/json"}}));
        }) {}

  // The one request received; a test failure when there were more or none.
  ReceivedRequest OnlyRequest() const {
    auto reqs = server.requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? ReceivedRequest{} : reqs.front();
  }

  TestServer server;
};

}  // namespace kestro::httpclient::testing
