#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::cloud {

// `s` escaped for a query value or form field: unreserved characters stay, a blank becomes "+",
// every other byte is written as %XX.
std::string QueryEscape(std::string_view s);

// "k=v&k=v" with every key and value escaped, keys sorted (so that the text is deterministic).
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields);

// The status line of `status` as a reader expects it ("404 Not Found"); only the number for
// statuses without a standard reason.
std::string StatusLine(int status);

// `text` with every occurrence of `secret` replaced, so that a peer's message that echoes a
// credential cannot carry it into logs or errors.
std::string Redact(std::string text, std::string_view secret);

}  // namespace kestro::cloud
