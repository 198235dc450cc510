#pragma once

#include <memory>

#include "api/server.h"
#include "chat/completion.h"

namespace kestro::chatapi {

// What the chat endpoint works with.
using Services = chat::Services;

// Messages a streamed answer may queue ahead of a slow client before its producer waits.
inline constexpr std::size_t kStreamQueueCapacity = 1024;

// Registers POST "/chat/completions" on the protected group: chat completions in the OpenAI
// form, plain or streamed as server-sent events, with tool calls run for the caller through the
// director "default" when the request's "tool_choice" asks for it. A client that goes away
// mid-stream ends the request's context, which stops the provider call and any tool call.
void RegisterRoutes(api::Server& server, Services services);

}  // namespace kestro::chatapi
