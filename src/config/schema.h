#pragma once

// The declarative field mechanism of configuration records. Each record lists its fields once
// (YAML key, member, rules) in a `Schema`; decoding over defaults, validation with the field's
// path and the validation messages all come from that one list.
//
//   template <> const Schema<FooConfig>& SchemaOf<FooConfig>::Get() {
//     static const auto schema = Schema<FooConfig>::Build([](auto& f) {
//       f("port", &FooConfig::port, {rules::Min("1")});
//       f("workers", &FooConfig::workers, {rules::Required(), rules::Min("1")});
//     });
//     return schema;
//   }

#include <yaml-cpp/yaml.h>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/values.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/result.h"

namespace kestro::config {

// One validation rule of a field: its name as reported in messages and its parameter.
struct Rule {
  std::string name;
  std::string param;
};

// Rule constructors. `OmitEmpty` skips the rules after it when the value is empty; `Dive` applies
// the rules after it to every element of a list.
namespace rules {
inline Rule Required() { return {"required", ""}; }
inline Rule OmitEmpty() { return {"omitempty", ""}; }
inline Rule Dive() { return {"dive", ""}; }
inline Rule Min(std::string p) { return {"min", std::move(p)}; }
inline Rule Max(std::string p) { return {"max", std::move(p)}; }
inline Rule Gte(std::string p) { return {"gte", std::move(p)}; }
inline Rule Lte(std::string p) { return {"lte", std::move(p)}; }
// Space-separated allowed values, compared exactly.
inline Rule OneOf(std::string p) { return {"oneof", std::move(p)}; }
// Space-separated allowed values, compared without regard to letter case.
inline Rule OneOfCI(std::string p) { return {"oneofci", std::move(p)}; }
// An absolute URL (with a scheme).
inline Rule Url() { return {"url", ""}; }
// An absolute http or https URL with a host.
inline Rule HttpUrl() { return {"http_url", ""}; }
// A text whose "%" signs all start a valid percent escape.
inline Rule UrlEncoded() { return {"url_encoded", ""}; }
// Distinct list entries; for a list of records, distinct values of the field named by `key`.
inline Rule Unique(std::string key = "") { return {"unique", std::move(key)}; }
}  // namespace rules

// Per-field decoding options.
struct FieldOptions {
  // Decode into a fresh value of the member's type instead of over the current value, so a
  // one-of record given in the file replaces the default choice rather than joining it.
  bool replace = false;
};

template <typename R>
class Schema;

// Specialised for every configuration record: `static const Schema<R>& Get();`.
template <typename R>
struct SchemaOf;

template <typename T>
concept Record = requires {
  { SchemaOf<T>::Get() } -> std::same_as<const Schema<T>&>;
};

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
constexpr bool kIsVector = IsVector<T>::value;
template <typename T>
constexpr bool kIsMap = IsMap<T>::value;
template <typename T>
constexpr bool kIsOptional = IsOptional<T>::value;
template <typename T>
constexpr bool kIsDuration = std::is_same_v<T, core::Duration> || std::is_same_v<T, Duration>;
template <typename T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// "line 3: cannot unmarshal !!str `abc` into integer".
core::Error TypeError(const YAML::Node& node, std::string_view into);
// The node's resolved YAML tag ("!!str", "!!int", "!!seq", ...).
std::string NodeKind(const YAML::Node& node);
// Prefixes an error of a custom decoder with the node's line.
core::Error AtLine(const YAML::Node& node, const core::Error& err);

core::Status DecodeLeaf(std::string& out, const YAML::Node& node);
core::Status DecodeLeaf(Secret& out, const YAML::Node& node);
core::Status DecodeLeaf(bool& out, const YAML::Node& node);
core::Status DecodeLeaf(double& out, const YAML::Node& node);
core::Status DecodeLeaf(core::Duration& out, const YAML::Node& node);
core::Status DecodeLeaf(Duration& out, const YAML::Node& node);
core::Status DecodeLeaf(core::Level& out, const YAML::Node& node);
core::Status DecodeLeaf(ErrorBudget& out, const YAML::Node& node);
core::Status DecodeLeaf(boost::json::value& out, const YAML::Node& node);
core::Status DecodeLeaf(boost::json::array& out, const YAML::Node& node);
core::Result<std::int64_t> DecodeInteger(const YAML::Node& node, std::int64_t min, std::int64_t max,
                                         std::string_view into);

std::string DisplayLeaf(const std::string& v);
std::string DisplayLeaf(const Secret& v);
std::string DisplayLeaf(bool v);
std::string DisplayLeaf(double v);
std::string DisplayLeaf(core::Duration v);
std::string DisplayLeaf(const Duration& v);
std::string DisplayLeaf(core::Level v);
std::string DisplayLeaf(const ErrorBudget& v);
std::string DisplayLeaf(const boost::json::value& v);
std::string DisplayLeaf(const boost::json::array& v);

// Rule checks on the value kinds they compare.
std::size_t RuneCount(std::string_view s);
bool IsAbsoluteUrl(std::string_view s);
bool IsHttpUrl(std::string_view s);
bool IsUrlEncoded(std::string_view s);
bool InOneOf(std::string_view value, std::string_view params, bool ignore_case);
// Compares `lhs` with the rule parameter read as a number (or a duration when `duration`).
std::optional<double> ParamNumber(std::string_view param, bool duration);

// The message of a failed rule ("api.port field must have maximum value: \"65535\"").
std::string FailureMessage(const std::string& path, const Rule& rule, bool container,
                           const std::string& shown);

inline std::string JoinPath(const std::string& path, std::string_view key) {
  if (key == "-") return path;
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

}  // namespace detail

template <typename T>
core::Status DecodeValue(T& out, const YAML::Node& node);
template <typename T>
bool IsZero(const T& v);
template <typename T>
std::string Display(const T& v);
template <typename T>
void ValidateValue(const T& v, const std::string& path, std::vector<std::string>& errors);

// The declared fields of record R, in declaration order, and an optional hook that runs after
// the record was decoded (cross-field decoding rules such as "exactly one provider").
template <typename R>
class Schema {
 public:
  struct Field {
    std::string key;
    std::function<core::Status(R&, const YAML::Node&)> decode;
    std::function<void(const R&, const std::string&, std::vector<std::string>&)> validate;
    std::function<std::string(const R&)> display;
  };

  class Builder {
   public:
    explicit Builder(Schema& schema) : schema_(schema) {}

    template <typename C, typename M>
    requires std::is_base_of_v<C, R> Builder& operator()(std::string key, M C::*member,
                                                         std::vector<Rule> field_rules = {},
                                                         FieldOptions options = {}) {
      Field f;
      f.key = key;
      f.decode = [member, options](R& r, const YAML::Node& node) -> core::Status {
        // An empty key of a replaced field keeps the current choice.
        if (!options.replace || node.IsNull()) return DecodeValue(r.*member, node);
        M fresh{};
        KESTRO_RETURN_IF_ERROR(DecodeValue(fresh, node));
        r.*member = std::move(fresh);
        return core::Ok();
      };
      f.validate = [member, key, field_rules](const R& r, const std::string& path,
                                              std::vector<std::string>& errors) {
        const M& value = r.*member;
        std::string child = detail::JoinPath(path, key);
        if (CheckRules(value, std::span<const Rule>(field_rules), child, errors)) {
          ValidateValue(value, child, errors);
        }
      };
      f.display = [member](const R& r) { return Display(r.*member); };
      schema_.fields_.push_back(std::move(f));
      return *this;
    }

    void AfterDecode(std::function<core::Status(R&)> hook) {
      schema_.after_decode_ = std::move(hook);
    }

   private:
    Schema& schema_;
  };

  template <typename F>
  static Schema Build(F&& fill) {
    Schema schema;
    Builder builder(schema);
    fill(builder);
    return schema;
  }

  const std::vector<Field>& Fields() const { return fields_; }
  const Field* Find(std::string_view key) const {
    for (const auto& f : fields_) {
      if (f.key == key) return &f;
    }
    return nullptr;
  }
  core::Status RunAfterDecode(R& r) const { return after_decode_ ? after_decode_(r) : core::Ok(); }

  // Applies `field_rules` to `value` in order, recording the first failure under `path`.
  // Returns false when a rule failed.
  template <typename M>
  static bool CheckRules(const M& value, std::span<const Rule> field_rules, const std::string& path,
                         std::vector<std::string>& errors);

 private:
  std::vector<Field> fields_;
  std::function<core::Status(R&)> after_decode_;
};

// ---- decoding -------------------------------------------------------------------------------

template <typename T>
core::Status DecodeValue(T& out, const YAML::Node& node) {
  if (!node.IsDefined()) return core::Ok();
  if constexpr (Record<T>) {
    // A present but empty key keeps the record's defaults.
    if (node.IsNull()) return SchemaOf<T>::Get().RunAfterDecode(out);
    if (!node.IsMap()) return detail::TypeError(node, "object");
    const Schema<T>& schema = SchemaOf<T>::Get();
    for (const auto& field : schema.Fields()) {
      if (field.key == "-") continue;
      YAML::Node child = node[field.key];
      if (!child.IsDefined()) continue;
      KESTRO_RETURN_IF_ERROR(field.decode(out, child));
    }
    return schema.RunAfterDecode(out);
  } else if constexpr (detail::kIsOptional<T>) {
    using U = typename T::value_type;
    if (node.IsNull() && !Record<U>) {
      out.reset();
      return core::Ok();
    }
    if (!out.has_value()) out.emplace();
    return DecodeValue(*out, node);
  } else if constexpr (detail::kIsVector<T>) {
    if (node.IsNull()) {
      out.clear();
      return core::Ok();
    }
    if (!node.IsSequence()) return detail::TypeError(node, "list");
    // A list given in the file replaces the current list; each entry starts from its defaults.
    T fresh;
    fresh.reserve(node.size());
    for (const auto& item : node) {
      typename T::value_type element{};
      KESTRO_RETURN_IF_ERROR(DecodeValue(element, item));
      fresh.push_back(std::move(element));
    }
    out = std::move(fresh);
    return core::Ok();
  } else if constexpr (detail::kIsMap<T>) {
    if (node.IsNull()) {
      out.clear();
      return core::Ok();
    }
    if (!node.IsMap()) return detail::TypeError(node, "map");
    // A map given in the file is merged into the current map; the file's keys win.
    for (const auto& entry : node) {
      if (!entry.first.IsScalar()) return detail::TypeError(entry.first, "map key");
      auto& slot = out[entry.first.Scalar()];
      KESTRO_RETURN_IF_ERROR(DecodeValue(slot, entry.second));
    }
    return core::Ok();
  } else if constexpr (detail::kIsInteger<T>) {
    if (node.IsNull()) {
      out = T{};
      return core::Ok();
    }
    KESTRO_ASSIGN_OR_RETURN(
        std::int64_t v,
        detail::DecodeInteger(
            node, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
            static_cast<std::int64_t>(std::min<std::uint64_t>(
                std::numeric_limits<T>::max(), std::numeric_limits<std::int64_t>::max())),
            "integer"));
    out = static_cast<T>(v);
    return core::Ok();
  } else {
    if (node.IsNull()) {
      if constexpr (!std::is_same_v<T, core::Level> && !std::is_same_v<T, ErrorBudget>) {
        out = T{};
      }
      return core::Ok();
    }
    return detail::DecodeLeaf(out, node);
  }
}

// ---- zero values and display ----------------------------------------------------------------

template <typename T>
bool IsZero(const T& v) {
  if constexpr (Record<T>) {
    // A record is always present with its defaults; only optional records can be absent.
    return false;
  } else if constexpr (detail::kIsOptional<T>) {
    return !v.has_value();
  } else if constexpr (detail::kIsVector<T> || detail::kIsMap<T>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Secret>) {
    return v.IsEmpty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (detail::kIsDuration<T>) {
    return core::Duration(v).count() == 0;
  } else if constexpr (std::is_same_v<T, boost::json::array>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_null();
  } else {
    return false;
  }
}

template <typename T>
std::string Display(const T& v) {
  if constexpr (Record<T>) {
    std::string out = "{";
    bool first = true;
    for (const auto& f : SchemaOf<T>::Get().Fields()) {
      if (!first) out += " ";
      first = false;
      out += f.display(v);
    }
    return out + "}";
  } else if constexpr (detail::kIsOptional<T>) {
    return v.has_value() ? Display(*v) : "<nil>";
  } else if constexpr (detail::kIsVector<T>) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += " ";
      out += Display(v[i]);
    }
    return out + "]";
  } else if constexpr (detail::kIsMap<T>) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += " ";
      first = false;
      out += Display(k) + ":" + Display(val);
    }
    return out + "]";
  } else if constexpr (detail::kIsInteger<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return detail::DisplayLeaf(static_cast<double>(v));
  } else {
    return detail::DisplayLeaf(v);
  }
}

// ---- validation ------------------------------------------------------------------------------

template <typename R>
template <typename M>
bool Schema<R>::CheckRules(const M& value, std::span<const Rule> field_rules,
                           const std::string& path, std::vector<std::string>& errors) {
  constexpr bool kContainer = detail::kIsVector<M> || detail::kIsMap<M>;
  for (std::size_t i = 0; i < field_rules.size(); ++i) {
    const Rule& rule = field_rules[i];
    if (rule.name == "omitempty") {
      if (IsZero(value)) return true;
      continue;
    }
    if (rule.name == "required") {
      if (IsZero(value)) {
        errors.push_back(detail::FailureMessage(path, rule, kContainer, Display(value)));
        return false;
      }
      continue;
    }
    if constexpr (detail::kIsOptional<M>) {
      // The remaining rules speak about the value itself; an absent value has nothing to check.
      if (!value.has_value()) return true;
      return CheckRules(*value, field_rules.subspan(i), path, errors);
    } else {
      if (rule.name == "dive") {
        bool ok = true;
        if constexpr (detail::kIsVector<M>) {
          for (std::size_t j = 0; j < value.size(); ++j) {
            std::string child = path + "[" + std::to_string(j) + "]";
            if (!CheckRules(value[j], field_rules.subspan(i + 1), child, errors)) ok = false;
          }
        } else if constexpr (detail::kIsMap<M>) {
          for (const auto& [k, v] : value) {
            if (!CheckRules(v, field_rules.subspan(i + 1), path + "[" + k + "]", errors)) {
              ok = false;
            }
          }
        }
        return ok;
      }

      bool holds = true;
      if (rule.name == "min" || rule.name == "max" || rule.name == "gte" || rule.name == "lte") {
        std::optional<double> param = detail::ParamNumber(rule.param, detail::kIsDuration<M>);
        std::optional<double> measured;
        if constexpr (kContainer) {
          measured = static_cast<double>(value.size());
        } else if constexpr (std::is_same_v<M, std::string>) {
          measured = static_cast<double>(detail::RuneCount(value));
        } else if constexpr (std::is_same_v<M, Secret>) {
          measured = static_cast<double>(detail::RuneCount(value.String()));
        } else if constexpr (detail::kIsDuration<M>) {
          measured = static_cast<double>(core::Duration(value).count());
        } else if constexpr (std::is_arithmetic_v<M> && !std::is_same_v<M, bool>) {
          measured = static_cast<double>(value);
        }
        if (param && measured) {
          if (rule.name == "min" || rule.name == "gte") holds = *measured >= *param;
          if (rule.name == "max" || rule.name == "lte") holds = *measured <= *param;
        }
      } else if (rule.name == "oneof" || rule.name == "oneofci") {
        if constexpr (std::is_same_v<M, std::string>) {
          holds = detail::InOneOf(value, rule.param, rule.name == "oneofci");
        } else if constexpr (detail::kIsInteger<M>) {
          holds = detail::InOneOf(std::to_string(value), rule.param, false);
        }
      } else if (rule.name == "url" || rule.name == "http_url" || rule.name == "url_encoded") {
        if constexpr (std::is_same_v<M, std::string>) {
          if (rule.name == "url") holds = detail::IsAbsoluteUrl(value);
          if (rule.name == "http_url") holds = detail::IsHttpUrl(value);
          if (rule.name == "url_encoded") holds = detail::IsUrlEncoded(value);
        }
      } else if (rule.name == "unique") {
        if constexpr (detail::kIsVector<M>) {
          using E = typename M::value_type;
          std::vector<std::string> seen;
          for (const auto& element : value) {
            std::string k;
            if constexpr (Record<E>) {
              const auto* f = SchemaOf<E>::Get().Find(rule.param);
              k = f != nullptr ? f->display(element) : Display(element);
            } else {
              k = Display(element);
            }
            for (const auto& s : seen) {
              if (s == k) holds = false;
            }
            seen.push_back(std::move(k));
          }
        }
      }
      if (!holds) {
        errors.push_back(detail::FailureMessage(path, rule, kContainer, Display(value)));
        return false;
      }
    }
  }
  return true;
}

template <typename T>
void ValidateValue(const T& v, const std::string& path, std::vector<std::string>& errors) {
  if constexpr (Record<T>) {
    for (const auto& f : SchemaOf<T>::Get().Fields()) f.validate(v, path, errors);
  } else if constexpr (detail::kIsOptional<T>) {
    if (v.has_value()) ValidateValue(*v, path, errors);
  } else if constexpr (detail::kIsVector<T>) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      ValidateValue(v[i], path + "[" + std::to_string(i) + "]", errors);
    }
  } else if constexpr (detail::kIsMap<T>) {
    for (const auto& [k, val] : v) ValidateValue(val, path + "[" + k + "]", errors);
  }
}

// Validates a whole record; each entry is one field message naming the field by its YAML path.
template <typename T>
std::vector<std::string> Validate(const T& v) {
  std::vector<std::string> errors;
  ValidateValue(v, "", errors);
  return errors;
}

}  // namespace kestro::config
