#pragma once

#include "config/config.h"

// The static auth providers are read straight from the `auth` section of the configuration file;
// these are the auth library's names for its parts. Absent keys stay absent (std::nullopt):
// validation and the request-block defaults tell an omitted key from an empty one.
namespace kestro::auth {

using PKCESettings = config::PKCEConfig;
using RequestSettings = config::OAuth2RequestConfig;
using TriggerSettings = config::OAuth2TriggersConfig;
using TriggeredRequestSettings = config::OAuth2TriggeredRequestConfig;
using OAuth2Settings = config::OAuth2ProviderConfig;
using ProviderConfig = config::ProviderConfig;

// The auth library's options: the `auth` section (its static providers in file order).
using Options = config::AuthConfig;

}  // namespace kestro::auth
