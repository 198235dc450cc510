#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <limits>
#include <string_view>

#include "tool/json_fields.h"

namespace kestro::workers::detail {

// An integer member for the throwing field readers of tool::jsonfields: absent or null reads as
// 0; fractions, texts and values beyond int64 are refused.
inline std::int64_t Integer(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = tool::jsonfields::Find(o, key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() &&
      v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  tool::jsonfields::ThrowKind(key, "int", *v);
}

}  // namespace kestro::workers::detail
