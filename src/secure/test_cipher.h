#pragma once

// For tests: a cipher over one fixed root key, as every store test needs to keep its secrets.

#include <memory>
#include <string>
#include <utility>

#include "core/log.h"
#include "secure/key_store.h"
#include "secure/symmetric.h"

namespace kestro::secure::testing {

// A cipher whose only (and current) root key is `key` under the id "k1". Two ciphers of
// different keys cannot read each other's texts.
inline std::shared_ptr<const Symmetric> OneKeyCipher(
    std::string key = "test-root-key-of-thirty-two-bytes") {
  auto keys = NewKeyStore({{"k1", true, std::move(key)}});
  return std::make_shared<const Symmetric>(std::shared_ptr<const KeyStore>(std::move(keys).value()),
                                           core::DefaultLogger());
}

}  // namespace kestro::secure::testing
