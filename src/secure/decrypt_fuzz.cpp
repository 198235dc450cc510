// Decrypt must refuse any text it did not write without crashing, and open what it wrote.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "secure/symmetric.h"

namespace {

using namespace kestro;

class DiscardSink : public core::LogSink {
 public:
  bool Enabled(core::Level) const override { return false; }
  void Write(const core::LogRecord&) override {}
};

const secure::Symmetric& Cipher() {
  static const secure::Symmetric cipher(
      std::shared_ptr<const secure::KeyStore>(
          secure::NewKeyStore({{"k1", true, "fuzz-root-1"}, {"k2", false, "fuzz-root-2"}}).value()),
      core::Logger(std::make_shared<DiscardSink>()));
  return cipher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto sealed = Cipher().Encrypt(input);
    if (!sealed.ok()) std::abort();
    auto opened = Cipher().Decrypt(sealed->text);
    if (!opened.ok() || *opened != input) std::abort();
  } else {
    // Seed the text with the fixed prefix half of the time so that the later fields get reached.
    if (data[0] & 2) input = "ENC$v1$AES256-GCM$" + input;
    (void)Cipher().Decrypt(input);
  }
  return 0;
}
