/*
 * Fills whole-body answers, opens streamed ones and runs the hooks that wait for an answer's end.
 * The setters write status, body and Content-Type together, and the static factories reuse them.
 * Stream asks the attached exchange for a sink and wraps it in a StreamWriter, which forwards its
 * calls there and ends the body when it is dropped.
 */
#include "http/response.h"

#include <boost/json/value.hpp>
#include <exception>

#include "core/json_text.h"
#include "core/log.h"

namespace kestro::http {

namespace {
constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
}  // namespace

namespace {

// A writer dropped while an exception unwinds the handler leaves the body unended: the server
// then cuts the stream short instead of presenting a failed answer as complete.
void FinishUnlessUnwinding(const std::shared_ptr<detail::StreamSink>& sink) {
  if (sink && std::uncaught_exceptions() == 0) sink->Finish();
}

}  // namespace

StreamWriter& StreamWriter::operator=(StreamWriter&& other) noexcept {
  if (this != &other) {
    // The stream held so far must be ended before its sink is replaced, just as the destructor
    // would end it. The move leaves `other` with a null sink, so its own destructor ends nothing.
    FinishUnlessUnwinding(sink_);
    sink_ = std::move(other.sink_);
  }
  return *this;
}

StreamWriter::~StreamWriter() { FinishUnlessUnwinding(sink_); }

core::Task<core::Status> StreamWriter::Write(std::string_view chunk) {
  if (!sink_) co_return kErrStreamClosed;
  co_return co_await sink_->Write(chunk);
}

core::Task<core::Status> StreamWriter::Close() {
  // Without a sink there is nothing left to end, so Close succeeds where Write reports an error.
  if (!sink_) co_return core::Ok();
  co_return co_await sink_->Close();
}

void StreamWriter::Abort() {
  if (sink_) sink_->Abort();
}

std::string ErrorEnvelope(std::string_view name, std::string_view message) {
  boost::json::object o;
  o["name"] = name;
  o["message"] = message;
  return core::SerializeJSON(o);
}

void Response::SetJson(int status_code, const boost::json::value& value) {
  status = status_code;
  body = core::SerializeJSON(value);
  headers.Set("Content-Type", kJsonContentType);
}

void Response::SetError(int status_code, std::string_view name, std::string_view message) {
  status = status_code;
  body = ErrorEnvelope(name, message);
  headers.Set("Content-Type", kJsonContentType);
}

void Response::SetText(int status_code, std::string_view text, std::string_view content_type) {
  status = status_code;
  body.assign(text);
  headers.Set("Content-Type", content_type);
}

Response Response::Json(int status_code, const boost::json::value& value) {
  Response r;
  r.SetJson(status_code, value);
  return r;
}

Response Response::Error(int status_code, std::string_view name, std::string_view message) {
  Response r;
  r.SetError(status_code, name, message);
  return r;
}

core::Result<StreamWriter> Response::Stream(std::size_t buffer_limit) {
  if (exchange_ == nullptr) return core::Error("response is not attached to a connection");
  KESTRO_ASSIGN_OR_RETURN(auto sink, exchange_->Stream(*this, buffer_limit));
  return StreamWriter(std::move(sink));
}

void Response::RunFinishHooks(std::vector<std::function<void(const Response&)>>& hooks,
                              const Response& final_response) {
  // The list is emptied before the first hook runs, so a second call on it, even from inside a
  // hook, runs none of them again.
  auto run = std::move(hooks);
  hooks.clear();
  for (auto& hook : run) {
    // The try block sits inside the loop so that a throwing hook is logged and the hooks after it
    // still run.
    try {
      hook(final_response);
    } catch (const std::exception& e) {
      core::DefaultLogger().Error("response finish hook failed", {{"error", e.what()}});
    } catch (...) {
      core::DefaultLogger().Error("response finish hook failed", {{"error", "unknown exception"}});
    }
  }
}

}  // namespace kestro::http
