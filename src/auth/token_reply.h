#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kestro::auth {

// The raw reply of a token or refresh call.
struct OAuth2TokenResponse {
  std::string access_token;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::string> scope;
};

using ResponseMap = std::optional<std::map<std::string, std::string>>;

// Whether a reply of this content type can be parsed.
bool IsKnownReplyType(std::string_view content_type);

// Parses a token or refresh reply of a known content type, reading a JSON reply through the
// response map when one is given.
core::Result<OAuth2TokenResponse> ParseTokenReply(std::string_view content_type,
                                                  std::string_view body, const ResponseMap& map);

// The provider's error code in an error reply ("error" of a JSON object or a form), cut to a
// short printable text: what may be logged of a reply that can hold anything.
std::string ReplyErrorCode(std::string_view body);

// Turns `expires_in` into seconds from `now` by the expiration format: "relative_seconds" or an
// empty format keeps it, "absolute_unix_timestamp" subtracts the current Unix time.
core::Status NormalizeExpiration(std::optional<std::int64_t>& expires_in, std::string_view format,
                                 std::chrono::system_clock::time_point now);

}  // namespace kestro::auth
