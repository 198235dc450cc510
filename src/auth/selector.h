#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string_view>

#include "core/result.h"

// The selector language of response maps: how a value is read out of a provider's JSON reply.
//
//   $.a.b[0]['c']                   a JSONPath expression (`.name`, `['name']`, `[index]`, `[*]`,
//                                   `.*`); wildcards select the list of every match
//   join('PATH', 'SEP')             the strings of the array at PATH joined with SEP
//   jwt_decode('PATH', 'CLAIM')     a claim of the JWT held at PATH (signature not checked)
//   join(jwt_decode(...), 'SEP')    that claim's list joined with SEP, or its text
namespace kestro::auth {

// The value `selector` picks out of `document`; none when the path selects nothing.
core::Result<std::optional<boost::json::value>> EvaluateSelector(
    std::string_view selector, const boost::json::value& document);

// A JSONPath expression alone; none when it selects nothing.
core::Result<std::optional<boost::json::value>> EvaluateJSONPath(
    std::string_view path, const boost::json::value& document);

}  // namespace kestro::auth
