#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

// JSON text as the engine writes it in every answer and to its peers: compact, with numbers in
// plain decimal (0.259822, 12.5, 100) rather than Boost's exponent form (2.59822E-1). A double is
// written with its shortest round-trip digits, using an exponent only below 1e-6 or from 1e21 on
// (1.5e-7, 1e+21). Integers are written as integers; non-finite numbers as null.
namespace kestro::core {

std::string SerializeJSON(const boost::json::value& v);
void AppendJSON(std::string& out, const boost::json::value& v);
void AppendJSON(std::string& out, const boost::json::object& o);
// A JSON string literal of `s`, quotes included.
void AppendJSONString(std::string& out, std::string_view s);
// One double as a JSON number, by the rule above.
void AppendJSONDouble(std::string& out, double d);

}  // namespace kestro::core
