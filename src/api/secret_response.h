#pragma once

#include <boost/json/object.hpp>
#include <string_view>

#include "binding/binding.h"

namespace kestro::api {

// How much of a secret its owner's answer may show.
struct SecretView {
  // The caller may change the secret (shown only when it may also see the hint).
  bool editable = false;
  // The whole secret is written as "value"; for secrets the caller itself handed in.
  bool show_plain_text = false;
};

// The masked view of a secret (worker secrets, model keys, provider client secrets): "binding",
// "editable", "exists", and where the caller may see it "hint" (the last 4 bytes of a secret
// longer than 3 bytes) and, only when asked, "value". An empty secret shows nothing; a secret
// owned by a static item or by a less granular owner than `preferred` shows only that it exists.
boost::json::object SecretResponse(std::string_view secret, const binding::Binding& preferred,
                                   const binding::Binding& actual, SecretView view);

}  // namespace kestro::api
