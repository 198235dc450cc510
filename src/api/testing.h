#pragma once

// Test helpers for endpoint tests: the API server on loopback with stub credential and permission
// checks, and a one-request client that reads the JSON answer. For test binaries only (gtest).

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "api/middleware.h"
#include "api/server.h"
#include "binding/caller_identity.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/task.h"
#include "http/test_client.h"
#include "identity/permission.h"

namespace kestro::api::testing {

// A caller of customer "c", project "p" and account "a" in `tenant`, acting for `user` when set.
inline binding::CallerIdentity Caller(std::string tenant, std::optional<std::string> user = {}) {
  return binding::CallerIdentity{"c", std::move(tenant), "p", "a", std::move(user)};
}

// Knows a fixed table of bearer keys; any other key is refused ("unknown key"). Built with
// AcceptingAny, it takes every key as one caller.
class StubAuthenticator final : public Authenticator {
 public:
  using Keys = std::map<std::string, binding::CallerIdentity, std::less<>>;

  explicit StubAuthenticator(Keys keys) : keys_(std::move(keys)) {}
  static std::shared_ptr<StubAuthenticator> AcceptingAny(binding::CallerIdentity caller) {
    auto stub = std::make_shared<StubAuthenticator>(Keys{});
    stub->anyone_ = std::move(caller);
    return stub;
  }

  core::Task<core::Result<binding::CallerIdentity>> Authenticate(
      const core::Context&, std::string_view credential) override {
    if (anyone_) co_return *anyone_;
    auto it = keys_.find(credential);
    if (it == keys_.end()) co_return core::Error("unknown key");
    co_return it->second;
  }

 private:
  Keys keys_;
  std::optional<binding::CallerIdentity> anyone_;
};

// Permits every operation to every key.
class AllowAll final : public identity::PermissionManager {
 public:
  core::Task<core::Result<bool>> CheckPermission(const core::Context&, std::string_view,
                                                 std::string_view) const override {
    co_return true;
  }
};

// Permits the keys in `readers` only to read; every other key may do anything.
class ReadOnlyKeys final : public identity::PermissionManager {
 public:
  explicit ReadOnlyKeys(std::set<std::string, std::less<>> readers)
      : readers_(std::move(readers)) {}

  core::Task<core::Result<bool>> CheckPermission(const core::Context&, std::string_view credential,
                                                 std::string_view operation) const override {
    co_return !readers_.contains(credential) || operation == identity::kOperationRead;
  }

 private:
  std::set<std::string, std::less<>> readers_;
};

// ReadOnlyKeys over `readers`.
inline std::shared_ptr<const identity::PermissionManager> ReadOnlyFor(
    std::set<std::string, std::less<>> readers) {
  return std::make_shared<const ReadOnlyKeys>(std::move(readers));
}

// As a coordinator sees a multi-tenant installation: the keys in `readers` may only read, the
// keys in `admins` may do anything, and every other key anything but administer the installation
// (identity::kOperationAdmin).
class TenantKeys final : public identity::PermissionManager {
 public:
  TenantKeys(std::set<std::string, std::less<>> readers, std::set<std::string, std::less<>> admins)
      : readers_(std::move(readers)), admins_(std::move(admins)) {}

  core::Task<core::Result<bool>> CheckPermission(const core::Context&, std::string_view credential,
                                                 std::string_view operation) const override {
    if (admins_.contains(credential)) co_return true;
    if (readers_.contains(credential)) co_return operation == identity::kOperationRead;
    co_return operation != identity::kOperationAdmin;
  }

 private:
  std::set<std::string, std::less<>> readers_;
  std::set<std::string, std::less<>> admins_;
};

// Server options for tests: 127.0.0.1, port 0, `io_threads` I/O threads; the rest as defaulted.
inline ServerOptions Loopback(int io_threads = 1) {
  ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.io_threads = io_threads;
  return options;
}

// One answer of the server: its status, its body as JSON (null when empty or not JSON) and as
// sent, and its Content-Type.
struct Answer {
  int status = 0;
  boost::json::value body;
  std::string raw;
  std::string content_type;
};

// The API server, on loopback by default (Loopback()). The test registers its routes on server()
// and calls Start; the server is shut down by Stop or, at the latest, by the destructor. Usable as
// a member or as a base of a fixture (whose test bodies then call Call directly).
class TestServer {
 public:
  using Answer = testing::Answer;

  // Authenticates with a StubAuthenticator over `keys`. `default_key` is the bearer key that Call
  // sends when given none; unset `permissions` permit everything (AllowAll). `options` are used as
  // given (a test may set timeouts, limits or more I/O threads on Loopback()).
  TestServer(StubAuthenticator::Keys keys, std::string default_key,
             std::shared_ptr<const identity::PermissionManager> permissions = nullptr,
             ServerOptions options = Loopback())
      : TestServer(std::make_shared<StubAuthenticator>(std::move(keys)), std::move(default_key),
                   std::move(permissions), std::move(options)) {}
  TestServer(std::shared_ptr<Authenticator> authenticator, std::string default_key,
             std::shared_ptr<const identity::PermissionManager> permissions = nullptr,
             ServerOptions options = Loopback())
      : default_key_(std::move(default_key)) {
    ServerDeps deps;
    deps.authenticator = std::move(authenticator);
    deps.permissions =
        permissions != nullptr ? std::move(permissions) : std::make_shared<const AllowAll>();
    auto built = Server::NewServer(core::Context::Background(), std::move(options), std::move(deps),
                                   core::DefaultLogger());
    if (!built.ok()) {
      ADD_FAILURE() << "the API server was not built: " << built.error().Message();
      throw std::runtime_error("the API server was not built");
    }
    server_ = std::move(built).value();
  }
  virtual ~TestServer() { Stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // The server, to register routes on before Start.
  Server& server() { return *server_; }

  // Binds the port and serves on a thread of its own.
  void Start() {
    auto listening = server_->Listen();
    ASSERT_TRUE(listening.ok()) << listening.error().Message();
    run_ = std::async(std::launch::async, [this] { return server_->Run(); });
  }
  // Shuts the server down and waits for it; does nothing unless started.
  void Stop() {
    if (!run_.valid()) return;
    auto stopped = server_->Shutdown(core::Context::Background());
    if (!stopped.ok()) ADD_FAILURE() << "shutdown: " << stopped.error().Message();
    auto ran = run_.get();
    if (!ran.ok()) ADD_FAILURE() << "run: " << ran.error().Message();
  }

  std::uint16_t Port() const { return server_->Port(); }
  // The server's URL of `path`.
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
  }

  // Sends one request with `key` as its bearer credential (none when empty; the default key when
  // absent), a JSON Content-Type when it has a body, and `extra_headers` (lines ending in CRLF).
  std::optional<http::testing::RawResponse> Raw(std::string_view method, std::string_view target,
                                                std::string_view body = {},
                                                std::optional<std::string_view> key = {},
                                                std::string_view extra_headers = {}) {
    http::testing::Client client(Port());
    std::string headers(extra_headers);
    const std::string_view bearer = key.value_or(default_key_);
    if (!bearer.empty()) headers += "Authorization: Bearer " + std::string(bearer) + "\r\n";
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    auto answer = client.Request(method, target, body, headers);
    EXPECT_TRUE(answer.has_value()) << method << " " << target << ": no answer";
    return answer;
  }
  // Raw, with the answer's body read as JSON.
  Answer Call(std::string_view method, std::string_view target, std::string_view body = {},
              std::optional<std::string_view> key = {}, std::string_view extra_headers = {}) {
    auto raw = Raw(method, target, body, key, extra_headers);
    if (!raw) return {};
    Answer a{raw->status, nullptr, std::move(raw->body), std::string(raw->Header("Content-Type"))};
    if (!a.raw.empty()) {
      boost::system::error_code ec;
      a.body = boost::json::parse(a.raw, ec);
      if (ec) ADD_FAILURE() << method << " " << target << ": the answer is not JSON: " << a.raw;
    }
    return a;
  }

 private:
  std::string default_key_;
  std::unique_ptr<Server> server_;
  std::future<core::Status> run_;
};

}  // namespace kestro::api::testing
