#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.h"
#include "tool/definition.h"
#include "tool/lazy.h"
#include "tool/name.h"

namespace kestro::tool {

// Finds tool definitions by name and optional version. Under each name (toolkit "." tool, without
// regard to case) version "0" holds the first definition registered and every definition is also
// held under its own version text. Read-only after construction, so safe to share between tasks.
class Registry {
 public:
  Registry() = default;
  explicit Registry(std::vector<Definition> definitions);

  // The definition for `name`: its version when it has one (compared exactly), else the default.
  // Errors: kErrToolDefinitionNotFound, or kErrToolVersionNotFound with the lower-cased full name.
  core::Result<std::shared_ptr<const Definition>> Get(const Name& name) const;

  // The default definition of every name, ordered by SortKey(); the order is worked out on the
  // first call and kept.
  std::vector<std::shared_ptr<const Definition>> GetDefaultToolDefinitions() const;

  // Number of distinct names.
  std::size_t Size() const { return names_.size(); }

 private:
  // The definitions of one name by version text; few per name, so a flat list.
  using Versions = std::vector<std::pair<std::string, std::shared_ptr<const Definition>>>;

  // Looks names up by toolkit and tool without building the lower-cased key.
  struct KeyView {
    std::string_view toolkit;
    std::string_view tool;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const;
    std::size_t operator()(const KeyView& key) const;
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const KeyView& a, std::string_view b) const;
    bool operator()(std::string_view a, const KeyView& b) const { return (*this)(b, a); }
  };

  static void Put(Versions& versions, std::string_view version,
                  std::shared_ptr<const Definition> def);

  std::unordered_map<std::string, Versions, KeyHash, KeyEqual> names_;
  // GetDefaultToolDefinitions' list.
  Lazy<std::vector<std::shared_ptr<const Definition>>> defaults_;
};

// Builds a registry from definitions in list order.
Registry NewRegistry(std::vector<Definition> definitions);

}  // namespace kestro::tool
