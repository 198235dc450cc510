#pragma once

// Small fixtures shared by the worker tests: a cipher with a fixed test key, callers and stored
// HTTP workers.

#include <memory>
#include <optional>
#include <string>

#include "binding/caller_identity.h"
#include "core/log.h"
#include "secure/key_store.h"
#include "secure/symmetric.h"
#include "secure/test_cipher.h"
#include "workers/worker_config.h"

namespace kestro::workers::testing {

inline std::shared_ptr<const secure::Symmetric> TestCipher() {
  return secure::testing::OneKeyCipher();
}

inline binding::CallerIdentity Caller(std::string tenant) {
  return {"cus", std::move(tenant), "prj", "acc", std::nullopt};
}

inline WorkerConfig HTTPWorker(std::string id, std::string uri, std::string secret) {
  HTTPConfig c;
  c.uri = ParseWorkerURI(uri).value();
  c.secret = std::move(secret);
  c.timeout = 30;
  c.retry = 2;
  return {std::move(id), true, c};
}

}  // namespace kestro::workers::testing
