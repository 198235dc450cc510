#include <benchmark/benchmark.h>

#include <boost/json/object.hpp>

#include "secure/jwks.h"
#include "secure/jwt.h"
#include "secure/symmetric.h"
#include "secure/test_keys.h"

namespace {

using namespace kestro;

class DiscardSink : public core::LogSink {
 public:
  bool Enabled(core::Level) const override { return false; }
  void Write(const core::LogRecord&) override {}
};

secure::Symmetric NewCipher() {
  return secure::Symmetric(std::shared_ptr<const secure::KeyStore>(
                               secure::NewKeyStore({{"k1", true, "bench-root-key-value"}}).value()),
                           core::Logger(std::make_shared<DiscardSink>()));
}

// A typical stored credential (an OAuth access token) and a larger one.
void BM_Encrypt(benchmark::State& state) {
  auto cipher = NewCipher();
  std::string plaintext(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(cipher.Encrypt(plaintext));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Encrypt)->Arg(64)->Arg(4096);

void BM_Decrypt(benchmark::State& state) {
  auto cipher = NewCipher();
  std::string text =
      cipher.Encrypt(std::string(static_cast<std::size_t>(state.range(0)), 'x'))->text;
  for (auto _ : state) benchmark::DoNotOptimize(cipher.Decrypt(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Decrypt)->Arg(64)->Arg(4096);

// The worker request token: signed once per outgoing worker call.
void BM_SignHS256(benchmark::State& state) {
  boost::json::object claims{{"ver", "1"}, {"aud", "worker"}, {"exp", 1700000300}};
  for (auto _ : state) benchmark::DoNotOptimize(secure::SignJwtHS256(claims, "worker-secret"));
}
BENCHMARK(BM_SignHS256);

void BM_VerifyHS256(benchmark::State& state) {
  boost::json::object claims{{"ver", "1"}, {"aud", "worker"}, {"exp", 4000000000}};
  std::string token = *secure::SignJwtHS256(claims, "worker-secret");
  auto keys = secure::StaticJwtKey(secure::JwtVerificationKey::Hmac("worker-secret"));
  secure::JwtValidation rules;
  rules.algorithms = {secure::JwtAlgorithm::kHS256};
  for (auto _ : state) benchmark::DoNotOptimize(secure::VerifyJwt(token, keys, rules));
}
BENCHMARK(BM_VerifyHS256);

// The MCP gateway builds its key function from the configured RSA keys on every request.
void BM_ToKeyFunc(benchmark::State& state) {
  std::vector<secure::RsaKeyConfig> keys = {
      {"key1", true, std::string(secure::testing::kRsaKey1Pem)}};
  for (auto _ : state) benchmark::DoNotOptimize(secure::ToKeyFunc(keys));
}
BENCHMARK(BM_ToKeyFunc);

void BM_VerifyRS256(benchmark::State& state) {
  std::vector<secure::RsaKeyConfig> keys = {
      {"key1", true, std::string(secure::testing::kRsaKey1Pem)}};
  auto signer = secure::DefaultSigningKey(keys).value();
  boost::json::object claims{{"sub", "acct"}, {"exp", 4000000000}};
  std::string token = *secure::SignJwtRS256(claims, signer.key, "key1");
  auto key_func = secure::ToKeyFunc(keys).value();
  secure::JwtValidation rules;
  rules.algorithms = {secure::JwtAlgorithm::kRS256};
  for (auto _ : state) benchmark::DoNotOptimize(secure::VerifyJwt(token, key_func, rules));
}
BENCHMARK(BM_VerifyRS256);

}  // namespace
