#include "config/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "config/test_util.h"
#include "core/wait_until.h"

namespace kestro::config {
namespace {

using ::testing::HasSubstr;

std::string ValidFile(int port) {
  return "api:\n  host: 127.0.0.1\n  port: " + std::to_string(port) + R"(
llm:
  models:
    - id: m1
      openai: {api_key: sk-test}
tools:
  directors:
    - id: default
      workers:
        - id: w1
          http: {uri: "http://127.0.0.1:8002", secret: s}
)";
}

struct Logged {
  core::Level level;
  std::string message;
  std::string error;
};

// Records every log line so that the watcher's messages and attributes can be checked.
class RecordingSink : public core::LogSink {
 public:
  bool Enabled(core::Level) const override { return true; }
  void Write(const core::LogRecord& r) override {
    Logged l{r.level, std::string(r.message), ""};
    for (const auto& a : r.attrs) {
      if (a.key == "error") l.error = a.ValueString();
    }
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(l));
  }
  std::vector<Logged> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<Logged> lines_;
};

// Counts the watcher's polls so a test can wait for the next ones instead of sleeping.
class PollCounter {
 public:
  std::function<void()> Hook() {
    return [this] {
      std::lock_guard lock(mu_);
      ++polls_;
      cv_.notify_all();
    };
  }
  // Waits until `n` more polls have completed.
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    int target = polls_ + n;
    cv_.wait(lock, [&] { return polls_ >= target; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int polls_ = 0;
};

// Waits until the sink holds at least `n` lines.
void WaitForLines(RecordingSink& sink, std::size_t n) {
  ASSERT_TRUE(core::testing::WaitUntil([&] { return sink.Lines().size() >= n; }));
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Write("engine.yaml", ValidFile(8080));
    ProviderOptions opts;
    opts.poll_interval = std::chrono::milliseconds(5);
    opts.on_poll = polls_.Hook();
    provider_ = NewProvider(opts);
    ASSERT_TRUE(provider_->Load(path_).ok());
    sink_ = std::make_shared<RecordingSink>();
  }

  // The delivered provider, if one is waiting right now.
  core::Result<std::unique_ptr<Provider>> Poll() {
    return provider_->WaitForUpdate(core::Context::Background().WithTimeout({}));
  }

  testing::ScratchDir dir_;
  std::string path_;
  PollCounter polls_;
  std::shared_ptr<RecordingSink> sink_;
  std::unique_ptr<Provider> provider_;
};

TEST_F(WatcherTest, UnchangedBytesDoNotReloadAndBrokenSaveWarnsOnce) {
  provider_->WatchForUpdates(core::Logger(sink_));

  // Saving identical bytes changes nothing.
  dir_.Write("engine.yaml", ValidFile(8080));
  polls_.WaitFor(3);
  auto none = Poll();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(core::Is(none.error(), core::kErrDeadlineExceeded));

  // A broken save is reported once, however often it is read again.
  dir_.Write("engine.yaml", "llm: [\n");
  polls_.WaitFor(4);
  ASSERT_FALSE(Poll().ok());
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, core::Level::kWarn);
  EXPECT_EQ(lines[0].message, "Failed to create updated provider, reusing previous config");
  EXPECT_THAT(lines[0].error, HasSubstr("unable to parse config file " + path_));

  // Restoring the running bytes does nothing either; the next good change reloads.
  dir_.Write("engine.yaml", ValidFile(8080));
  polls_.WaitFor(2);
  ASSERT_FALSE(Poll().ok());
  dir_.Write("engine.yaml", ValidFile(9090));
  auto next = provider_->WaitForUpdate(core::Context::Background());
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ((*next)->GetConfig()->server.port, 9090);
  EXPECT_EQ((*next)->RawConfig(), ValidFile(9090));
  lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, core::Level::kInfo);
  EXPECT_EQ(lines[1].message, "Configuration has been updated. Restarting engine...");

  // One provider per watcher: the queue is closed afterwards.
  auto after = provider_->WaitForUpdate(core::Context::Background());
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(core::Is(after.error(), kErrUpdatesClosed));
}

TEST_F(WatcherTest, UnreadableFileIsReportedAndWatchingGoesOn) {
  provider_->WatchForUpdates(core::Logger(sink_));
  std::filesystem::remove(path_);
  polls_.WaitFor(2);
  auto lines = sink_->Lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Could not update engine, reusing previous config");
  EXPECT_THAT(lines[0].error, HasSubstr("unable to read config file: open "));

  dir_.Write("engine.yaml", ValidFile(7070));
  auto next = provider_->WaitForUpdate(core::Context::Background());
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ((*next)->GetConfig()->server.port, 7070);
}

TEST_F(WatcherTest, WaitEndsWithItsContextAndDestructionStopsTheWatcher) {
  // Without a watcher nothing can come.
  auto closed = provider_->WaitForUpdate(core::Context::Background());
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(core::Is(closed.error(), kErrUpdatesClosed));

  provider_->WatchForUpdates(core::Logger(sink_));
  std::stop_source stop;
  auto ctx = core::Context::Background().WithStopToken(stop.get_token());
  std::thread canceller([&] {
    polls_.WaitFor(1);
    stop.request_stop();
  });
  auto got = provider_->WaitForUpdate(ctx);
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(core::Is(got.error(), core::kErrCanceled));

  // A change nobody takes: destroying the provider still ends its watcher.
  dir_.Write("engine.yaml", ValidFile(6060));
  WaitForLines(*sink_, 1);
  EXPECT_EQ(sink_->Lines()[0].message, "Configuration has been updated. Restarting engine...");
  provider_.reset();
}

}  // namespace
}  // namespace kestro::config
