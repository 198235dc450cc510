/*
 * Narrows in steps: an empty secret, then a static or less granular owner, returns early, so only
 * the last case can reach the hint or the value.
 */
#include "api/secret_response.h"

#include <string>

namespace kestro::api {

boost::json::object SecretResponse(std::string_view secret, const binding::Binding& preferred,
                                   const binding::Binding& actual, SecretView view) {
  boost::json::object out;
  if (secret.empty()) {
    out["binding"] = "";
    out["editable"] = false;
    out["exists"] = false;
    return out;
  }
  out["binding"] = binding::BindingTypeName(actual.Type());
  if (preferred.Type() == binding::BindingType::kStatic || actual.Compare(preferred) < 0) {
    out["editable"] = false;
    out["exists"] = true;
    return out;
  }
  out["editable"] = view.editable;
  out["exists"] = true;
  // The size test keeps the unsigned subtraction from wrapping; "abcdef" gives offset 2, hence
  // "cdef".
  if (secret.size() > 3) out["hint"] = std::string(secret.substr(secret.size() - 4));
  if (view.show_plain_text) out["value"] = std::string(secret);
  return out;
}

}  // namespace kestro::api
