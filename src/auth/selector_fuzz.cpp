// Response-map selectors come from administrators and replies from any OAuth2 server: together
// they must give a value, nothing or an error, never a crash. The input's first line is a
// selector, the rest a reply body.

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "auth/selector.h"
#include "auth/token_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro::auth;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  std::string_view selector = input.substr(0, newline);
  std::string_view body = newline == std::string_view::npos ? "" : input.substr(newline + 1);

  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(body, ec);
  if (ec) doc = boost::json::object{{"access_token", body}, {"scope", {"a", "b"}}};
  (void)EvaluateSelector(selector, doc);

  const std::map<std::string, std::string> map{{"access_token", std::string(selector)},
                                               {"expires_in", "$.expires_in"},
                                               {"scope", "join('$.scope', ' ')"}};
  (void)ParseTokenReply("application/json", body, std::nullopt);
  (void)ParseTokenReply("application/json", body, map);
  (void)ParseTokenReply("application/x-www-form-urlencoded", body, std::nullopt);
  (void)ReplyErrorCode(body);
  return 0;
}
