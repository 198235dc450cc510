#include "httpclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stop_token>
#include <unordered_map>
#include <utility>

namespace kestro::httpclient {
namespace {

// How long one wait for network activity may last before the loop looks at the context again.
// Cancellation wakes the wait at once; this only bounds the cost of a missed wake-up.
constexpr int kPollIntervalMs = 1000;

std::atomic<std::uint64_t> g_next_client_id{1};

// One connection cache (the multi handle) and one transfer handle. Connections stay open in the
// multi handle between requests, so reusing both keeps keep-alive connections alive.
struct Handles {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  std::weak_ptr<const int> owner;
  bool busy = false;

  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  bool valid() const { return multi != nullptr && easy != nullptr; }
};

// The handles this thread keeps for each client, dropped at thread exit.
struct HandleCache {
  std::unordered_map<std::uint64_t, std::unique_ptr<Handles>> by_client;
};

// Handles for one exchange: the thread's cached pair, or a private pair when the cached one is
// already in use further up this thread's stack (a callback that calls the same client).
class Lease {
 public:
  Lease(std::uint64_t client_id, const std::shared_ptr<const int>& alive) {
    thread_local HandleCache cache;
    auto it = cache.by_client.find(client_id);
    if (it == cache.by_client.end()) {
      // Handles of clients that no longer exist would hold their connections until the thread
      // ends; drop them whenever a new client shows up on this thread.
      std::erase_if(cache.by_client, [](const auto& entry) {
        return entry.second->owner.expired() && !entry.second->busy;
      });
      auto fresh = std::make_unique<Handles>();
      if (!fresh->valid()) return;
      fresh->owner = alive;
      it = cache.by_client.emplace(client_id, std::move(fresh)).first;
    }
    if (!it->second->busy) {
      handles_ = it->second.get();
    } else {
      own_ = std::make_unique<Handles>();
      if (!own_->valid()) return;
      handles_ = own_.get();
    }
    handles_->busy = true;
  }
  ~Lease() {
    if (handles_ != nullptr) handles_->busy = false;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Handles* get() const { return handles_; }

 private:
  Handles* handles_ = nullptr;
  std::unique_ptr<Handles> own_;
};

// The state of one exchange, shared with the transfer callbacks.
struct Transfer {
  enum class Stop { kNone, kTooLarge, kByCaller };

  const core::Context* ctx = nullptr;
  const HeadersCallback* on_headers = nullptr;
  const ChunkCallback* on_chunk = nullptr;
  bool is_head = false;
  bool follow_redirects = false;
  std::int64_t max_body = 0;

  Response response;
  bool head_done = false;
  std::int64_t received = 0;
  Stop stop = Stop::kNone;
  std::exception_ptr exception;
};

bool IsFollowedRedirect(const Transfer& t) {
  return t.follow_redirects && t.response.status >= 300 && t.response.status < 400 &&
         t.response.status != 304 && t.response.headers.Has("Location");
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The final response's head is complete: enforce the declared size and hand the head over.
// Returns false when the exchange must end here.
bool FinishHead(Transfer& t) {
  t.head_done = true;
  if (t.max_body > 0 && !t.is_head && t.response.status != 204 && t.response.status != 304) {
    if (auto declared = t.response.headers.Find("Content-Length")) {
      std::string_view text = Trim(*declared);
      std::int64_t length = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
      if (ec == std::errc::result_out_of_range ||
          (ec == std::errc() && ptr == text.data() + text.size() && length > t.max_body)) {
        t.stop = Transfer::Stop::kTooLarge;
        return false;
      }
    }
  }
  if (t.on_headers != nullptr && !(*t.on_headers)(t.response)) {
    t.stop = Transfer::Stop::kByCaller;
    return false;
  }
  return true;
}

size_t OnHeaderLine(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(buffer, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.starts_with("HTTP/")) {
      // A new response begins: an interim answer or a redirect came before it.
      t.response.headers.Clear();
      t.response.status = 0;
      t.head_done = false;
      if (std::size_t sp = line.find(' '); sp != std::string_view::npos) {
        std::string_view code = line.substr(sp + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), t.response.status);
      }
      return length;
    }
    if (line.empty()) {
      // The blank line after trailer fields ends no head.
      if (t.head_done) return length;
      const bool interim = t.response.status >= 100 && t.response.status < 200;
      if (interim || IsFollowedRedirect(t)) return length;
      return FinishHead(t) ? length : 0;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
      // An obsolete folded continuation of the previous field.
      auto last = std::prev(t.response.headers.end());
      std::string value = last->second + " " + std::string(Trim(line));
      std::string name = last->first;
      t.response.headers.Remove(name);
      t.response.headers.Add(name, value);
      return length;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;  // not a field; ignore
    t.response.headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    return length;
  } catch (...) {
    t.exception = std::current_exception();
    return 0;
  }
}

size_t OnBody(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    if (!t.head_done && !FinishHead(t)) return 0;
    t.received += static_cast<std::int64_t>(length);
    if (t.max_body > 0 && t.received > t.max_body) {
      t.stop = Transfer::Stop::kTooLarge;
      return 0;
    }
    std::string_view chunk(buffer, length);
    if (t.on_chunk != nullptr) {
      if (!(*t.on_chunk)(chunk)) {
        t.stop = Transfer::Stop::kByCaller;
        return 0;
      }
    } else {
      t.response.body.append(chunk);
    }
    return length;
  } catch (...) {
    t.exception = std::current_exception();
    return 0;
  }
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.ctx->StopToken().stop_requested() ? 1 : 0;
}

// "Post", as the start of an error text.
std::string MethodWord(std::string_view method) {
  std::string word(method);
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (i == 0 && c >= 'a' && c <= 'z') word[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') word[i] = static_cast<char>(c - 'A' + 'a');
  }
  return word;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c > ' ' && c < 127 && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' &&
           c != '"' && c != '/' && c != '[' && c != ']' && c != '?' && c != '=' && c != '{' &&
           c != '}' && c != '\\' && c != '<' && c != '>' && c != '@';
  });
}

// Outside input may end up in a header value; a line break there would let it add header
// fields or a second request of its own.
bool IsSafeHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

core::Status CheckRequest(const Request& request) {
  if (!IsToken(request.method)) {
    return core::Error::WithDetail(kErrInvalidRequest, "invalid method");
  }
  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed) return core::Error::WithDetail(kErrInvalidRequest, parsed.error().message());
  std::string_view scheme = parsed->scheme();
  if (!EqualsIgnoreCase(scheme, "http") && !EqualsIgnoreCase(scheme, "https")) {
    return core::Error::WithDetail(kErrInvalidRequest,
                                   "unsupported protocol scheme \"" + std::string(scheme) + "\"");
  }
  if (!parsed->has_authority() || parsed->host().empty()) {
    return core::Error::WithDetail(kErrInvalidRequest, "no host in request URL");
  }
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name) || !IsSafeHeaderValue(value)) {
      return core::Error::WithDetail(kErrInvalidRequest,
                                     "invalid header field \"" + std::string(name) + "\"");
    }
  }
  return core::Ok();
}

// Owns a curl header list.
struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

std::int64_t CeilMillis(core::Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return std::max<std::int64_t>(ms, 1);
}

// Hosts never reached through a proxy from the environment: loopback ones, plus whatever
// NO_PROXY names (a proxy in front of a local worker or test server would only break it).
const std::string& NoProxyList() {
  static const std::string list = [] {
    std::string out = "localhost,127.0.0.1,::1";
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
        out = std::string_view(value) == "*" ? "*" : out + "," + value;
        break;
      }
    }
    return out;
  }();
  return list;
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string RedactURL(std::string_view url) {
  std::string out(url.substr(0, url.find_first_of("?#")));
  std::size_t start = out.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::size_t authority_end = std::min(out.find('/', start), out.size());
  std::size_t at = out.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at != std::string::npos && at >= start && at < authority_end) {
    out.erase(start, at + 1 - start);
  }
  return out;
}

Client::Client(Options options)
    : options_(std::move(options)),
      logger_(options_.logger.value_or(core::DefaultLogger()).With({{"component", "httpclient"}})),
      id_(g_next_client_id.fetch_add(1)),
      alive_(std::make_shared<const int>(0)) {
  GlobalInit();
}

Client::~Client() = default;

core::Result<Response> Client::Do(const core::Context& ctx, const Request& request) const {
  return Exchange(ctx, request, nullptr, nullptr);
}

core::Result<Response> Client::Stream(const core::Context& ctx, const Request& request,
                                      const HeadersCallback& on_headers,
                                      const ChunkCallback& on_chunk) const {
  static const ChunkCallback kDiscard = [](std::string_view) { return true; };
  return Exchange(ctx, request, on_headers ? &on_headers : nullptr,
                  on_chunk ? &on_chunk : &kDiscard);
}

core::Result<Response> Client::Exchange(const core::Context& ctx, const Request& request,
                                        const HeadersCallback* on_headers,
                                        const ChunkCallback* on_chunk) const {
  const auto started = core::Clock::now();
  const std::string shown_url = RedactURL(request.url);
  const std::string prefix = MethodWord(request.method) + " \"" + shown_url + "\"";

  Transfer t;
  t.ctx = &ctx;
  t.on_headers = on_headers;
  t.on_chunk = on_chunk;
  t.is_head = request.method == "HEAD";
  t.follow_redirects = options_.follow_redirects;
  t.max_body = request.overrides.max_response_body.value_or(options_.max_response_body);
  const core::Sentinel* too_large = request.overrides.response_too_large != nullptr
                                        ? request.overrides.response_too_large
                                        : options_.response_too_large;
  const std::int64_t max_request =
      request.overrides.max_request_body.value_or(options_.max_request_body);
  const core::Duration limit = request.overrides.timeout.value_or(options_.timeout);

  auto finish = [&](core::Result<Response> result) -> core::Result<Response> {
    if (!result.ok()) result = core::Wrap(prefix, result.error());
    if (logger_.Enabled(core::Level::kDebug)) {
      const auto elapsed = core::Clock::now() - started;
      if (result.ok()) {
        logger_.Debug("HTTP request", {{"method", request.method},
                                       {"url", shown_url},
                                       {"status", result->status},
                                       {"duration", elapsed}});
      } else {
        logger_.Debug("HTTP request failed", {{"method", request.method},
                                              {"url", shown_url},
                                              {"status", t.response.status},
                                              {"duration", elapsed},
                                              {"error", result.error()}});
      }
    }
    return result;
  };

  if (auto st = CheckRequest(request); !st.ok()) return finish(st.error());
  if (max_request > 0 && static_cast<std::int64_t>(request.body.size()) > max_request) {
    return finish(core::Error(kErrRequestTooLarge));
  }
  if (auto st = ctx.Err(); !st.ok()) return finish(st.error());

  Lease lease(id_, alive_);
  Handles* handles = lease.get();
  if (handles == nullptr) return finish(core::Error("failed to create an HTTP transfer handle"));
  CURL* easy = handles->easy;
  CURLM* multi = handles->multi;

  // Options start from scratch each time; the handle keeps its connections and DNS cache.
  curl_easy_reset(easy);
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, NoProxyList().c_str());
  if (!options_.user_agent.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
  }

  // The earlier of the context's deadline and the client's own limit bounds the exchange.
  std::optional<core::Duration> budget;
  if (ctx.Deadline()) budget = ctx.Remaining();
  if (limit > core::Duration::zero() && (!budget || limit < *budget)) budget = limit;
  if (budget) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(CeilMillis(*budget)));
  if (options_.connect_timeout > core::Duration::zero()) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(CeilMillis(options_.connect_timeout)));
  }

  const bool sends_body = !request.body.empty() || request.method == "POST" ||
                          request.method == "PUT" || request.method == "PATCH";
  if (t.is_head) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && !sends_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (sends_body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  HeaderList header_list;
  bool list_ok = true;
  for (const auto& [name, value] : request.headers) {
    list_ok = list_ok && header_list.Append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No implicit form content type, and no waiting for "100 Continue" before large bodies.
  if (sends_body && !request.headers.Has("Content-Type")) {
    list_ok = list_ok && header_list.Append("Content-Type:");
  }
  list_ok = list_ok && header_list.Append("Expect:");
  if (!list_ok) return finish(core::Error("failed to build the request header list"));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.list);

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return finish(core::Error("failed to start the HTTP transfer"));
  }
  CURLcode code = CURLE_OK;
  bool canceled = false;
  std::optional<core::Error> loop_error;
  {
    // A stop request wakes the wait below at once instead of at its next interval.
    std::stop_callback wake(ctx.StopToken(), [multi] { curl_multi_wakeup(multi); });
    bool done = false;
    while (!done) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        loop_error = core::Error(curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          code = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (ctx.StopToken().stop_requested()) {
        canceled = true;
        break;
      }
      mc = curl_multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr);
      if (mc != CURLM_OK) {
        loop_error = core::Error(curl_multi_strerror(mc));
        break;
      }
    }
  }
  // An unfinished transfer's connection is closed here rather than returned to the cache.
  curl_multi_remove_handle(multi, easy);
  // The header list, body and error buffer die with this call: clear every pointer to them. The
  // handle keeps its connections through a reset.
  curl_easy_reset(easy);

  if (t.exception) std::rethrow_exception(t.exception);
  if (loop_error) return finish(*loop_error);
  if (canceled || code == CURLE_ABORTED_BY_CALLBACK) {
    return finish(ctx.Err().ok() ? core::Error(core::kErrCanceled) : ctx.Err().error());
  }
  if (t.stop == Transfer::Stop::kTooLarge) return finish(core::Error(*too_large));
  if (code == CURLE_OPERATION_TIMEDOUT) {
    if (auto st = ctx.Err(); !st.ok()) return finish(st.error());
    return finish(core::Error::WithDetail(core::kErrDeadlineExceeded,
                                          error_text[0] != '\0' ? error_text : "client time-out"));
  }
  if (code != CURLE_OK && t.stop != Transfer::Stop::kByCaller) {
    return finish(core::Error(error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
  }
  if (code == CURLE_OK && !t.head_done) {
    // A response without any body still has its head handed over once.
    if (!FinishHead(t) && t.stop == Transfer::Stop::kTooLarge) {
      return finish(core::Error(*too_large));
    }
  }
  return finish(std::move(t.response));
}

}  // namespace kestro::httpclient
