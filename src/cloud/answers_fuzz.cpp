// The coordinator's answers are outside input: whatever they hold, reading them must not crash,
// and a masked credential must never come back in an error.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "cloud/coordinator.h"
#include "core/log.h"

namespace {

// Records are dropped: only the parsing is under test.
class NullSink : public kestro::core::LogSink {
 public:
  bool Enabled(kestro::core::Level) const override { return false; }
  void Write(const kestro::core::LogRecord&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kestro::core::Logger logger(std::make_shared<NullSink>());
  constexpr std::string_view kKey = "kes_fuzz_key";
  std::string_view body(reinterpret_cast<const char*>(data), size);

  auto identity = kestro::cloud::ParseValidationAnswer(body, kKey, logger);
  if (!identity.ok() && identity.error().Message().find(kKey) != std::string::npos) std::abort();
  (void)kestro::cloud::ParseWorkerLimitAnswer(body);
  auto finish = kestro::cloud::ParseFinishAnswer(body);
  if (finish.ok() && finish->loggable.contains("data")) std::abort();
  return 0;
}
