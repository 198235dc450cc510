#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace kestro::core {

// Where a log call was made. Our own small record so that every compiler we build with
// (including clang's fuzzing builds, whose standard library lacks SourceLocation support)
// fills it the same way.
struct SourceLocation {
  const char* file = "";
  unsigned line = 0;

  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
  const char* file_name() const { return file; }
  unsigned line_number() const { return line; }
};

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);
// Parses a level name without regard to case; unknown names are an error.
Result<Level> ParseLevel(std::string_view name);

// One key/value attribute of a log record.
struct Attr {
  using Value = std::variant<std::string, std::int64_t, double, bool>;

  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, int v) : key(k), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string_view k, long v) : key(k), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string_view k, long long v) : key(k), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string_view k, unsigned v) : key(k), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string_view k, unsigned long v) : key(k), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string_view k, unsigned long long v) : key(k), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  Attr(std::string_view k, Duration v) : key(k), value(FormatDuration(v)) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.Message()) {}

  // The value as text (numbers in decimal, booleans as true/false).
  std::string ValueString() const;

  std::string key;
  Value value;
};

struct LogRecord {
  Level level;
  std::chrono::system_clock::time_point time;
  std::string_view message;
  std::span<const Attr> base_attrs;  // the logger's own attributes ("component", ...)
  std::span<const Attr> attrs;       // the call's attributes
  SourceLocation location;
};

// Where records go. Implementations are safe for concurrent use.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Write(const LogRecord& record) = 0;
};

struct TextSinkOptions {
  Level min_level = Level::kDebug;
  bool color = true;
  bool with_source = true;
};

// Text lines ("15:04:05.000 INFO file.cpp:12 message key=value ...") on `out`.
std::shared_ptr<LogSink> NewTextSink(std::FILE* out, TextSinkOptions options);

// A structured logger: a message plus attributes, at one of four levels. Copies share the sink.
class Logger {
 public:
  // A logger that writes INFO and above as text on standard output.
  Logger();
  explicit Logger(std::shared_ptr<LogSink> sink, std::vector<Attr> base = {});

  // A child logger that adds `attrs` to every record; an attribute whose key the logger already
  // has replaces it (the later value wins).
  Logger With(std::initializer_list<Attr> attrs) const;

  bool Enabled(Level level) const { return sink_->Enabled(level); }

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {},
           SourceLocation loc = SourceLocation::current()) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {},
             SourceLocation loc = SourceLocation::current()) const {
    Log(Level::kDebug, msg, attrs, loc);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {},
            SourceLocation loc = SourceLocation::current()) const {
    Log(Level::kInfo, msg, attrs, loc);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {},
            SourceLocation loc = SourceLocation::current()) const {
    Log(Level::kWarn, msg, attrs, loc);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {},
             SourceLocation loc = SourceLocation::current()) const {
    Log(Level::kError, msg, attrs, loc);
  }

  const std::shared_ptr<LogSink>& Sink() const { return sink_; }

 private:
  std::shared_ptr<LogSink> sink_;
  std::vector<Attr> base_;
};

// The process-wide logger (INFO text on standard output until the engine installs its own).
Logger DefaultLogger();
void SetDefaultLogger(Logger logger);

// Writes one plain line on standard error, prefixed with the local date and time
// ("2006/01/02 15:04:05 "), for messages written before the structured logger exists.
void PrintStderr(std::string_view line);

}  // namespace kestro::core
