#pragma once

// A tiny blocking HTTP/1.1 server on 127.0.0.1 for the client's tests: one thread accepts, one
// thread per connection reads requests (Content-Length bodies only) and hands each to a handler
// that writes whatever raw bytes the test needs.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
  Connection(int fd, TestServer* server) : fd_(fd), server_(server) {}

  // Sends all of `bytes`; false once the peer is gone.
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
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

class TestServer {
 public:
  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~TestServer() { Stop(); }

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
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // TCP connections accepted so far.
  int connections() const { return connections_.load(); }
  // Waits until the peers have closed `n` connections; false when that does not happen in `d`.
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
    std::string buffer;
    char chunk[16384];
    Connection conn(fd, this);
    while (!conn.closed()) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return Finish(fd);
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
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return Finish(fd);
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
    Finish(fd);
  }

  void Finish(int fd) {
    {
      std::lock_guard lock(mu_);
      std::erase(open_fds_, fd);
      ::close(fd);
      ++closed_;
    }
    closed_cv_.notify_all();
  }

  Handler handler_;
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
