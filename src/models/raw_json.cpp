/*
 * Splits JSON objects and arrays into raw texts, and reads, changes and writes members without
 * re-encoding those left alone. Parsing takes two passes: the decoder proves the text valid, then
 * Scanner walks the same text and cuts out slices, so it reports no errors of its own. Readers
 * decode one member on demand, setters turn a value into text and end in SetRaw, and AppendTo
 * copies the stored texts out.
 */
#include "models/raw_json.h"

#include <boost/json/parse.hpp>

#include "core/strings.h"
#include "tool/json_text.h"

namespace kestro::models {

namespace json = boost::json;

namespace {

// Scans valid JSON text (checked by the decoder first), so only the structure matters here.
class Scanner {
 public:
  // Keeps a view, so `text` must outlive the scanner and the slices Value returns.
  explicit Scanner(std::string_view text) : s_(text) {}

  void SkipSpace() {
    while (pos_ < s_.size() && core::IsSpace(s_[pos_])) ++pos_;
  }
  // '\0' means the end of the text: valid JSON can't contain a raw zero byte, so the two don't
  // mix.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void Take() { ++pos_; }

  // The raw text of the value that starts here.
  std::string_view Value() {
    std::size_t start = pos_;
    char c = Peek();
    if (c == '"') {
      SkipString();
    } else if (c == '{' || c == '[') {
      // One depth for both bracket kinds is enough in valid text: for `{"a":[1]}` it goes 1, 2, 1,
      // 0 and the scan stops after the last brace.
      int depth = 0;
      while (pos_ < s_.size()) {
        char d = s_[pos_];
        // Strings are skipped whole, so a bracket inside one doesn't count.
        if (d == '"') {
          SkipString();
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) break;
      }
    } else {
      while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != '}' && s_[pos_] != ']' &&
             !core::IsSpace(s_[pos_])) {
        ++pos_;
      }
    }
    return s_.substr(start, pos_ - start);
  }

 private:
  // A backslash takes the next character with it, so an escaped quote doesn't end the string.
  void SkipString() {
    ++pos_;  // opening quote
    while (pos_ < s_.size() && s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
    ++pos_;  // closing quote
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

core::Result<RawObject> RawObject::Parse(std::string_view text) {
  KESTRO_ASSIGN_OR_RETURN(json::value checked, tool::ParseJSON(text));
  if (!checked.is_object()) return core::Error("expected a JSON object");
  RawObject out;
  out.members_.reserve(checked.as_object().size());
  Scanner sc(text);
  sc.SkipSpace();
  sc.Take();  // {
  sc.SkipSpace();
  // Each round starts at a key's quote, so the closing brace ends the loop, at once for `{}`.
  while (sc.Peek() == '"') {
    std::string_view key_raw = sc.Value();
    sc.SkipSpace();
    sc.Take();  // :
    sc.SkipSpace();
    std::string_view raw = sc.Value();
    // Keys are rarely escaped; when one is, the decoder reads it.
    std::string key = key_raw.find('\\') == std::string_view::npos
                          ? std::string(key_raw.substr(1, key_raw.size() - 2))
                          : std::string(json::parse(key_raw).as_string());
    // `{"a":1,"b":2,"a":3}` gives a:3, b:2, as the key stays at its first place.
    out.SetRaw(key, std::string(raw));  // a repeated key keeps its last value, as decoders do
    sc.SkipSpace();
    if (sc.Peek() == ',') sc.Take();
    sc.SkipSpace();
  }
  return out;
}

RawObject RawObject::FromValue(const json::object& object) {
  RawObject out;
  out.members_.reserve(object.size());
  for (const auto& m : object)
    out.members_.push_back({std::string(m.key()), tool::SerializeJSON(m.value())});
  return out;
}

core::Result<std::vector<std::string>> SplitArray(std::string_view text) {
  KESTRO_ASSIGN_OR_RETURN(json::value checked, tool::ParseJSON(text));
  if (!checked.is_array()) return core::Error("expected a JSON array");
  std::vector<std::string> out;
  out.reserve(checked.as_array().size());
  Scanner sc(text);
  sc.SkipSpace();
  sc.Take();  // [
  sc.SkipSpace();
  // `[1, [2,3]]` gives "1" and "[2,3]": a nested array stays one element.
  while (sc.Peek() != ']' && sc.Peek() != '\0') {
    out.emplace_back(sc.Value());
    sc.SkipSpace();
    if (sc.Peek() == ',') sc.Take();
    sc.SkipSpace();
  }
  return out;
}

const std::string* RawObject::Raw(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.key == key) return &m.raw;
  }
  return nullptr;
}

std::optional<json::value> RawObject::Value(std::string_view key) const {
  const std::string* raw = Raw(key);
  if (raw == nullptr) return std::nullopt;
  // SetRaw stores text unchecked, so decoding can fail here; the member then reads as absent.
  auto v = tool::ParseJSON(*raw);
  if (!v.ok() || v->is_null()) return std::nullopt;
  return std::move(v).value();
}

std::optional<std::string> RawObject::String(std::string_view key) const {
  const std::string* raw = Raw(key);
  if (raw == nullptr || raw->empty() || raw->front() != '"') return std::nullopt;
  // Without a backslash the text between the quotes is already the value, so no decoding is
  // needed.
  if (raw->find('\\') == std::string::npos) return raw->substr(1, raw->size() - 2);
  auto v = tool::ParseJSON(*raw);
  if (!v.ok() || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<bool> RawObject::Bool(std::string_view key) const {
  const std::string* raw = Raw(key);
  if (raw == nullptr) return std::nullopt;
  if (*raw == "true") return true;
  if (*raw == "false") return false;
  return std::nullopt;
}

std::optional<double> RawObject::Number(std::string_view key) const {
  auto v = Value(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

// Takes `raw` as given: it must be valid JSON text, since AppendTo copies it out unchecked.
void RawObject::SetRaw(std::string_view key, std::string raw) {
  for (auto& m : members_) {
    if (m.key == key) {
      m.raw = std::move(raw);
      return;
    }
  }
  members_.push_back({std::string(key), std::move(raw)});
}

void RawObject::Set(std::string_view key, const json::value& value) {
  SetRaw(key, tool::SerializeJSON(value));
}

void RawObject::SetString(std::string_view key, std::string_view value) {
  std::string raw;
  tool::AppendJSONString(raw, value);
  SetRaw(key, std::move(raw));
}

void RawObject::Erase(std::string_view key) {
  std::erase_if(members_, [&](const Member& m) { return m.key == key; });
}

void RawObject::AppendTo(std::string& out) const {
  out.push_back('{');
  bool first = true;
  for (const auto& m : members_) {
    if (!first) out.push_back(',');
    first = false;
    // Keys are stored decoded, so they are escaped again here; values go out as they are.
    tool::AppendJSONString(out, m.key);
    out.push_back(':');
    out.append(m.raw);
  }
  out.push_back('}');
}

std::string RawObject::Serialize() const {
  std::string out;
  AppendTo(out);
  return out;
}

json::object RawObject::ToValue() const {
  json::object out;
  for (const auto& m : members_) {
    auto v = tool::ParseJSON(m.raw);
    // A raw text that doesn't decode becomes null instead of failing the whole object.
    out[m.key] = v.ok() ? std::move(v).value() : json::value();
  }
  return out;
}

}  // namespace kestro::models
