#include "secure/key_store.h"

#include <openssl/crypto.h>

namespace kestro::secure {
namespace {

// The configured root keys held in memory.
class InMemoryKeyStore final : public KeyStore {
 public:
  InMemoryKeyStore(std::map<std::string, std::string, std::less<>> keys, std::string default_id)
      : keys_(std::move(keys)), default_id_(std::move(default_id)) {}

  ~InMemoryKeyStore() override {
    for (auto& [id, value] : keys_) OPENSSL_cleanse(value.data(), value.size());
  }

  std::string CurrentKey() const override { return keys_.find(default_id_)->second; }

  std::string GetCurrentKeyID() const override { return default_id_; }

  core::Result<std::string> GetKeyByID(std::string_view id) const override {
    auto it = keys_.find(id);
    if (it == keys_.end()) return kErrKeyNotFound;
    return it->second;
  }

 private:
  // Never changed after construction; the destructor wipes the values.
  std::map<std::string, std::string, std::less<>> keys_;
  std::string default_id_;
};

}  // namespace

core::Result<std::unique_ptr<KeyStore>> NewKeyStore(const std::vector<RootKeyConfig>& keys) {
  int defaults = 0;
  for (const auto& key : keys) defaults += key.is_default ? 1 : 0;
  if (defaults == 0) return kErrNoDefaultKey;
  if (defaults > 1) return kErrMultipleDefaultKeys;

  std::map<std::string, std::string, std::less<>> values;
  std::string default_id;
  for (const auto& key : keys) {
    if (IsBlank(key.value)) return core::Error::WithDetail(kErrInvalidKeyValue, key.id);
    values[key.id] = key.value;
    if (key.is_default) default_id = key.id;
  }
  return std::unique_ptr<KeyStore>(
      std::make_unique<InMemoryKeyStore>(std::move(values), std::move(default_id)));
}

}  // namespace kestro::secure
