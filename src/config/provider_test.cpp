/*
 * Runs a provider's file watch against a real file in a scratch directory and checks what saves,
 * removal and cancellation do to it. The fixture loads a valid file first, then each test starts
 * the watch on its own thread and edits the file. Tests advance by counted polls rather than by
 * time, then look at the future and the recorded log lines. The sink and the counter are shared
 * between the two threads, so each guards its state with a mutex.
 */
#include "config/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include "config/test_util.h"
#include "core/task.h"

namespace kestro::config {
namespace {

using ::testing::HasSubstr;

// Equal ports give identical bytes and different ports differ, which is what the reload tests
// depend on.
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

// Holds its own copies of the texts; `error` stays empty when the record has no such attribute.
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
  // Returns a snapshot, so a test must call it again to see lines written later.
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
  // The hook captures `this`, so the counter must outlive whatever holds the hook.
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
    // The target is relative: with 5 polls counted, waiting for 3 returns once the count reaches
    // 8.
    int target = polls_ + n;
    cv_.wait(lock, [&] { return polls_ >= target; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int polls_ = 0;
};

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Write("engine.yaml", ValidFile(8080));
    ProviderOptions opts;
    opts.poll_interval = std::chrono::milliseconds(5);
    opts.on_poll = polls_.Hook();
    provider_ = NewProvider(opts);
    // A fatal failure here makes gtest skip the test body, so no watch starts without a loaded
    // config.
    ASSERT_TRUE(provider_->Load(path_).ok());
    sink_ = std::make_shared<RecordingSink>();
  }

  // Starts watching the file on a loop of its own; the future holds what the watch yields.
  std::future<core::Result<std::unique_ptr<Provider>>> Watch(core::Context ctx) {
    // The async policy forces a separate thread; a deferred call would not run until `get`, and
    // `Ready` would stay false.
    return std::async(std::launch::async, [this, ctx] {
      return core::RunSync(provider_->NextUpdate(ctx, core::Logger(sink_)));
    });
  }

  static bool Ready(const std::future<core::Result<std::unique_ptr<Provider>>>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Members are destroyed in reverse order, so `provider_` goes before the `polls_` its hook
  // points to.
  testing::ScratchDir dir_;
  std::string path_;
  PollCounter polls_;
  std::shared_ptr<RecordingSink> sink_;
  std::unique_ptr<Provider> provider_;
};

TEST_F(WatcherTest, UnchangedBytesDoNotReloadAndBrokenSaveWarnsOnce) {
  auto watch = Watch(core::Context::Background());

  // Saving identical bytes changes nothing.
  dir_.Write("engine.yaml", ValidFile(8080));
  polls_.WaitFor(3);
  EXPECT_FALSE(Ready(watch));

  // A broken save is reported once, however often it is read again.
  dir_.Write("engine.yaml", "llm: [\n");
  polls_.WaitFor(4);
  EXPECT_FALSE(Ready(watch));
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, core::Level::kWarn);
  EXPECT_EQ(lines[0].message, "Failed to create updated provider, reusing previous config");
  EXPECT_THAT(lines[0].error, HasSubstr("unable to parse config file " + path_));

  // Restoring the running bytes does nothing either; the next good change reloads.
  dir_.Write("engine.yaml", ValidFile(8080));
  // A poll already under way during the save can count as the first, so the second is the one sure
  // to see it.
  polls_.WaitFor(2);
  EXPECT_FALSE(Ready(watch));
  dir_.Write("engine.yaml", ValidFile(9090));
  auto next = watch.get();
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ((*next)->GetConfig()->server.port, 9090);
  EXPECT_EQ((*next)->RawConfig(), ValidFile(9090));
  lines = sink_->Lines();
  // The warning and this reload notice are the only lines; restoring the old bytes logged nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, core::Level::kInfo);
  EXPECT_EQ(lines[1].message, "Configuration has been updated. Restarting engine...");
}

TEST_F(WatcherTest, UnreadableFileIsReportedAndWatchingGoesOn) {
  auto watch = Watch(core::Context::Background());
  std::filesystem::remove(path_);
  polls_.WaitFor(2);
  auto lines = sink_->Lines();
  // A lower bound, because this test does not limit how often the missing file is reported.
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Could not update engine, reusing previous config");
  EXPECT_THAT(lines[0].error, HasSubstr("unable to read config file: open "));

  dir_.Write("engine.yaml", ValidFile(7070));
  auto next = watch.get();
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ((*next)->GetConfig()->server.port, 7070);
}

TEST_F(WatcherTest, WatchEndsWithItsContext) {
  std::stop_source stop;
  auto watch = Watch(core::Context::Background().WithStopToken(stop.get_token()));
  // Ensures that the watch is already polling, so the stop interrupts a running loop.
  polls_.WaitFor(1);
  stop.request_stop();
  auto got = watch.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(core::Is(got.error(), core::kErrCanceled));
  EXPECT_TRUE(sink_->Lines().empty());
}

}  // namespace
}  // namespace kestro::config
