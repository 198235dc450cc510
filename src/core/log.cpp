/*
 * Turns log calls into text lines and holds the process-wide logger. A Logger first asks its sink
 * whether the level is enabled, then builds a record that merely views the message and attributes
 * and passes it to the sink before the call returns. The text sink formats its line without a lock
 * and takes its mutex just to write it out. The process-wide logger is created on first use and
 * handed out by copy under a reader-writer lock, so a copy taken before SetDefaultLogger keeps its
 * old sink.
 */
#include "core/log.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "core/strings.h"

namespace kestro::core {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as static_cast<Level>(2).
  return "INFO";
}

// The name is not trimmed, so " info" is an error. WARNING is an input alias: it parses to kWarn,
// which LevelName writes as "WARN".
Result<Level> ParseLevel(std::string_view name) {
  if (EqualFold(name, "DEBUG")) return Level::kDebug;
  if (EqualFold(name, "INFO")) return Level::kInfo;
  if (EqualFold(name, "WARN") || EqualFold(name, "WARNING")) return Level::kWarn;
  if (EqualFold(name, "ERROR")) return Level::kError;
  return Error("unknown log level \"" + std::string(name) + "\"");
}

std::string Attr::ValueString() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      char buf[64];
      // %g keeps six significant digits: 0.5 stays "0.5", while 1234567.0 becomes "1.23457e+06".
      std::snprintf(buf, sizeof buf, "%g", v);
      return buf;
    }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
  };
  return std::visit(Visitor{}, value);
}

namespace {

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  // The byte is taken as unsigned so that UTF-8 bytes from 0x80 up count as above the space. Where
  // char is signed they would be negative and force quotes.
  return std::any_of(s.begin(), s.end(),
                     [](unsigned char c) { return c <= ' ' || c == '"' || c == '=' || c == 0x7f; });
}

class TextSink final : public LogSink {
 public:
  TextSink(std::FILE* out, TextSinkOptions options) : out_(out), options_(options) {}

  // Relies on the enumerators rising with severity: with a minimum of kInfo (0), kWarn (4) passes
  // and kDebug (-4) does not.
  bool Enabled(Level level) const override { return level >= options_.min_level; }

  void Write(const LogRecord& r) override {
    // Checked again because a caller can reach the sink through Logger::Sink() and skip the test
    // in Logger::Log.
    if (!Enabled(r.level)) return;
    std::string line;
    line.reserve(160);
    auto t = std::chrono::system_clock::to_time_t(r.time);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()) % 1000;
    std::tm tm{};
    // localtime_r fills this call's own tm. Formatting runs outside mu_, so localtime's shared
    // buffer could be overwritten by another thread.
    localtime_r(&t, &tm);
    char ts[32];
    std::snprintf(ts, sizeof ts, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms.count()));
    const bool color = options_.color;
    if (color) line += "\x1b[2m";
    line += ts;
    if (color) line += "\x1b[0m";
    line.push_back(' ');
    if (color) {
      switch (r.level) {
        case Level::kDebug:
          line += "\x1b[94mDBG\x1b[0m";
          break;
        case Level::kInfo:
          line += "\x1b[92mINF\x1b[0m";
          break;
        case Level::kWarn:
          line += "\x1b[93mWRN\x1b[0m";
          break;
        case Level::kError:
          line += "\x1b[91mERR\x1b[0m";
          break;
      }
    } else {
      line += LevelName(r.level);
    }
    if (options_.with_source && r.location.file_name() != nullptr) {
      std::string_view file = r.location.file_name();
      // Cuts through the first "/src/", five bytes long: "/build/src/core/log.cpp" becomes
      // "core/log.cpp". A path without it is shown whole.
      if (auto pos = file.find("/src/"); pos != std::string_view::npos) file.remove_prefix(pos + 5);
      line.push_back(' ');
      if (color) line += "\x1b[2m";
      line += file;
      line.push_back(':');
      line += std::to_string(r.location.line_number());
      if (color) line += "\x1b[0m";
    }
    line.push_back(' ');
    line += r.message;
    auto append_attrs = [&](std::span<const Attr> attrs) {
      for (const Attr& a : attrs) {
        line.push_back(' ');
        if (color) line += "\x1b[2m";
        line += a.key;
        line.push_back('=');
        if (color) line += "\x1b[0m";
        std::string v = a.ValueString();
        // Quotes are for text values alone, since a number or boolean holds no space or equals
        // sign: "a b" gives key="a b", 3 gives key=3.
        if (std::holds_alternative<std::string>(a.value) && NeedsQuotes(v)) {
          AppendQuoted(line, v);
        } else {
          line += v;
        }
      }
    };
    append_attrs(r.base_attrs);
    append_attrs(r.attrs);
    line.push_back('\n');
    // The line is complete, newline included, before the lock is taken, so threads sharing this
    // sink cannot mix their lines and wait just for the write and flush.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  // Borrowed: the sink does not close it, so the stream must stay open as long as any logger holds
  // the sink.
  std::FILE* out_;
  TextSinkOptions options_;
  std::mutex mu_;  // guards writes to out_
};

std::shared_mutex g_default_mu;
// Allocated once and not deleted, so code that logs while static objects are torn down still finds
// it. A later SetDefaultLogger assigns into the same object.
Logger* g_default = nullptr;  // guarded by g_default_mu

}  // namespace

std::shared_ptr<LogSink> NewTextSink(std::FILE* out, TextSinkOptions options) {
  return std::make_shared<TextSink>(out, options);
}

// Color depends on standard output being a terminal, which keeps escape codes out of redirected
// output.
Logger::Logger()
    : Logger(NewTextSink(stdout, TextSinkOptions{.min_level = Level::kInfo,
                                                 .color = isatty(fileno(stdout)) != 0,
                                                 .with_source = true})) {}

// The sink must not be null, because Log and Enabled dereference it without a test.
Logger::Logger(std::shared_ptr<LogSink> sink, std::vector<Attr> base)
    : sink_(std::move(sink)), base_(std::move(base)) {}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  // A key set again replaces its earlier value in place, so a logger derived twice still writes
  // each attribute once.
  std::vector<Attr> base = base_;
  for (const Attr& a : attrs) {
    // Searches the entries added earlier in this loop too, so a key given twice in one call also
    // ends up once, with the last value.
    auto same =
        std::find_if(base.begin(), base.end(), [&](const Attr& b) { return b.key == a.key; });
    if (same != base.end()) {
      same->value = a.value;
    } else {
      base.push_back(a);
    }
  }
  return Logger(sink_, std::move(base));
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs,
                 SourceLocation loc) const {
  if (!sink_->Enabled(level)) return;
  // The spans point into base_ and the caller's initializer list, which live just for this call. A
  // sink that keeps a record must copy its contents, as CaptureSink does.
  LogRecord r{level,
              std::chrono::system_clock::now(),
              msg,
              std::span<const Attr>(base_.data(), base_.size()),
              std::span<const Attr>(attrs.begin(), attrs.size()),
              loc};
  sink_->Write(r);
}

Logger DefaultLogger() {
  {
    // The inner scope releases the shared lock before the exclusive one is requested. A
    // shared_mutex cannot be upgraded, so holding both would deadlock.
    std::shared_lock lock(g_default_mu);
    if (g_default != nullptr) return *g_default;
  }
  std::unique_lock lock(g_default_mu);
  // Tested again because another thread may have created the logger between the two locks.
  if (g_default == nullptr) g_default = new Logger();
  return *g_default;
}

void SetDefaultLogger(Logger logger) {
  std::unique_lock lock(g_default_mu);
  if (g_default == nullptr) {
    g_default = new Logger(std::move(logger));
  } else {
    *g_default = std::move(logger);
  }
}

void PrintStderr(std::string_view line) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(ts);
  out += line;
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kestro::core
