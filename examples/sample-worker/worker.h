#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "token_verifier.h"
#include "toolkits.h"

namespace kestro::sample_worker {

// Refused at start-up: without a secret every caller would be trusted.
inline constexpr core::Sentinel kErrNoSecret{"worker secret is not set"};

// Settings of the sample worker.
struct WorkerOptions {
  // The secret that the engine signs its worker tokens with.
  std::string secret;
  // Serves without checking tokens; only for local experiments.
  bool insecure_no_auth = false;
  // Extra generated tools offered besides the fixed toolkits.
  int generated_tools = 0;
  std::size_t token_cache_capacity = 4096;
  // The current time for token checks; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  core::Logger logger = core::DefaultLogger();
};

// The sample worker: serves "/worker/health", "/worker/tools" and "/worker/tools/invoke" for
// the engine's HTTP worker client. Every handler works from memory and never blocks; a slow tool
// waits on a timer of its connection's loop.
class Worker {
 public:
  // Fails with kErrNoSecret when there is neither a secret nor insecure_no_auth.
  static core::Result<std::unique_ptr<Worker>> New(WorkerOptions options);

  // Registers the routes. The worker must outlive every server that uses `router`.
  void Install(http::Router& router) const;

  const Toolkits& Tools() const { return toolkits_; }

 private:
  explicit Worker(WorkerOptions options);

  // Answers 401 and returns false unless the request carries a valid token.
  bool Authorize(const http::Request& req, http::Response& res) const;
  void Health(http::Request& req, http::Response& res) const;
  void ListTools(http::Request& req, http::Response& res) const;
  core::Task<void> Invoke(http::Request& req, http::Response& res) const;
  // Fills the answer of one invocation; yields how long to wait before it is sent.
  std::chrono::milliseconds Answer(http::Request& req, http::Response& res) const;

  WorkerOptions options_;
  core::Logger logger_;
  Toolkits toolkits_;
  std::optional<TokenVerifier> verifier_;  // empty in insecure mode
  std::string tools_json_;                 // the listing, built once
};

}  // namespace kestro::sample_worker
