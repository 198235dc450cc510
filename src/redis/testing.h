#pragma once

// Helpers for the tests that need a live Redis server. Header-only so that production code never
// links them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ids.h"
#include "redis/client.h"

extern char** environ;

namespace kestro::redis::testing {

// The address of the shared test server (scripts/redis-test-server), or nullopt when the
// environment does not name one.
inline std::optional<std::string> SharedServerAddr() {
  const char* addr = std::getenv("KESTRO_TEST_REDIS_ADDR");
  if (addr == nullptr || *addr == '\0') return std::nullopt;
  return std::string(addr);
}

inline constexpr const char* kMissingServerMessage =
    "KESTRO_TEST_REDIS_ADDR is not set: start a server with `scripts/redis-test-server start "
    "<dir>` and export the line it prints (scripts/run-tests does both)";

// A prefix that keeps one test's keys apart from those of tests running at the same time.
inline std::string UniquePrefix() { return "test:" + core::NewUUIDv4() + ":"; }

// A free loopback TCP port (free when asked; nothing holds it afterwards).
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A private redis-server on a free loopback port, for tests that stop and restart the server.
class PrivateServer {
 public:
  PrivateServer() : port_(FreeLoopbackPort()) {}
  ~PrivateServer() { Stop(); }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Starts the server (again, on the same port) and waits until it answers PING.
  bool Start() {
    if (pid_ > 0 || port_ == 0) return false;
    std::string port = std::to_string(port_);
    std::vector<std::string> args{"redis-server", "--bind",     "127.0.0.1", "--port",
                                  port,           "--save",     "",          "--appendonly",
                                  "no",           "--dir",      "/tmp",      "--protected-mode",
                                  "yes",          "--loglevel", "warning"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = 0;
      return false;
    }
    ClientOptions probe_options;
    probe_options.addr = Addr();
    probe_options.connect_timeout = std::chrono::seconds(1);
    Client probe(probe_options);
    for (int i = 0; i < 200; ++i) {
      auto r = probe.Command({"PING"}, std::chrono::seconds(1));
      if (r.ok()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    Stop();
    return false;
  }

  // Stops the server and waits for it to exit.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  int port_;
  pid_t pid_ = 0;
};

}  // namespace kestro::redis::testing
