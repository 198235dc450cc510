/*
 * Builds Redis commands as argument vectors, sends them through one client under the write or read
 * time-out, and turns replies into values. A failed command returns its error at once, so later
 * steps of an operation run only after the earlier ones succeeded. Reads check the reply's type
 * before they unpack it; plain writes drop the reply. Counters are hashes: IncrementCounter adds
 * to one field and sets the expiry if there is none, and GetCounter adds up the fields.
 */
#include "redis/store.h"

#include <charconv>
#include <utility>

namespace kestro::redis {

namespace {

core::Error Unexpected(std::string_view command) {
  return core::Error("redis: unexpected reply to " + std::string(command));
}

}  // namespace

// The client is built from options_ after the move, which relies on options_ being declared before
// client_.
Store::Store(StoreOptions options) : options_(std::move(options)), client_(options_.client) {}

core::Result<Reply> Store::Write(std::vector<std::string> args) {
  return client_.Command(args, options_.write_timeout);
}

core::Result<Reply> Store::Read(std::vector<std::string> args) {
  return client_.Command(args, options_.read_timeout);
}

core::Status Store::Set(std::string_view key, std::string_view value, core::Duration ttl) {
  std::vector<std::string> args{"SET", std::string(key), std::string(value)};
  if (ttl > core::Duration::zero()) {
    // PX takes whole milliseconds above zero and the cast truncates: 400 µs would become 0, so it
    // is raised to 1, while 1500 µs gives 1.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count();
    args.push_back("PX");
    args.push_back(std::to_string(ms > 0 ? ms : 1));
  }
  KESTRO_RETURN_IF_ERROR(Write(std::move(args)));
  return core::Ok();
}

core::Result<std::string> Store::Get(std::string_view key) {
  KESTRO_ASSIGN_OR_RETURN(Reply r, Read({"GET", std::string(key)}));
  if (r.IsNil()) return kErrNil;
  if (r.type != Reply::Type::kString) return Unexpected("GET");
  return std::move(r.str);
}

core::Status Store::HSet(std::string_view key, const std::map<std::string, std::string>& fields) {
  if (fields.empty()) return core::Ok();  // HSET needs at least one pair
  std::vector<std::string> args{"HSET", std::string(key)};
  for (const auto& [f, v] : fields) {
    args.push_back(f);
    args.push_back(v);
  }
  KESTRO_RETURN_IF_ERROR(Write(std::move(args)));
  return core::Ok();
}

core::Result<std::string> Store::HGet(std::string_view key, std::string_view field) {
  KESTRO_ASSIGN_OR_RETURN(Reply r, Read({"HGET", std::string(key), std::string(field)}));
  if (r.IsNil()) return kErrNil;
  if (r.type != Reply::Type::kString) return Unexpected("HGET");
  return std::move(r.str);
}

core::Result<std::map<std::string, std::string>> Store::HGetAll(std::string_view key) {
  KESTRO_ASSIGN_OR_RETURN(Reply r, Read({"HGETALL", std::string(key)}));
  // The reply lists field, value, field, value, so an odd length cannot be paired. A missing key
  // comes back as an empty array and gives an empty map, not kErrNil.
  if (r.type != Reply::Type::kArray || r.elements.size() % 2 != 0) return Unexpected("HGETALL");
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i + 1 < r.elements.size(); i += 2) {
    out[std::move(r.elements[i].str)] = std::move(r.elements[i + 1].str);
  }
  return out;
}

core::Status Store::Delete(std::string_view key) {
  KESTRO_RETURN_IF_ERROR(Write({"DEL", std::string(key)}));
  return core::Ok();
}

core::Status Store::IncrementCounter(const core::Context& ctx, std::string_view key,
                                     std::string_view unit, std::int64_t increment) {
  KESTRO_ASSIGN_OR_RETURN(TimeUnit u, ParseTimeUnit(unit));
  // The clock is read once, so the sub-bucket and the expiry belong to the same window even if the
  // commands run across its end.
  SysTime now = options_.clock();
  KESTRO_RETURN_IF_ERROR(
      Write({"HINCRBY", std::string(key), SubBucket(u, now), std::to_string(increment)}));

  KESTRO_ASSIGN_OR_RETURN(Reply ttl, Read({"TTL", std::string(key)}));
  if (ttl.type != Reply::Type::kInteger) return Unexpected("TTL");
  // TTL answers -1 for a key without expiry; zero or more means an earlier count has set it.
  if (ttl.integer >= 0) return core::Ok();

  // The first count of a window: the key lives until the window's last millisecond.
  auto expire_at = UnixMillis(WindowLastMillisecond(u, now));
  KESTRO_RETURN_IF_ERROR(Write({"PEXPIREAT", std::string(key), std::to_string(expire_at)}));
  return core::Ok();
}

core::Result<std::int64_t> Store::GetCounter(const core::Context& ctx, std::string_view key,
                                             std::string_view unit) {
  KESTRO_ASSIGN_OR_RETURN(Reply r, Read({"HVALS", std::string(key)}));
  if (r.type != Reply::Type::kArray) return Unexpected("HVALS");
  std::int64_t total = 0;
  for (const auto& e : r.elements) {
    std::int64_t v = 0;
    const char* begin = e.str.data();
    const char* end = begin + e.str.size();
    auto [p, ec] = std::from_chars(begin, end, v);
    // The whole text must be a number: "12x" parses as 12 but stops before the end. One bad value
    // discards the sum so far.
    if (ec != std::errc() || p != end) return std::int64_t{0};
    total += v;
  }
  return total;
}

}  // namespace kestro::redis
