/*
 * Stores shared definitions under lower-cased "toolkit.tool" keys, each with a short list of
 * versions. The constructor fills the table, and Get then searches it with the caller's own
 * spelling, without building a key. That works only while both hash functions agree and KeyEqual
 * folds case the same way as the stored keys. The sorted default list is built on first request.
 */
#include "tool/registry.h"

#include <algorithm>

#include "core/strings.h"
#include "tool/errors.h"
#include "tool/name.h"

namespace kestro::tool {

namespace {

constexpr std::uint64_t kFNVOffset = 14695981039346656037ull;
constexpr std::uint64_t kFNVPrime = 1099511628211ull;

inline std::uint64_t Mix(std::uint64_t h, char c) {
  return (h ^ static_cast<unsigned char>(c)) * kFNVPrime;
}

}  // namespace

// Used for stored keys; must give the same result as the KeyView form below.
std::size_t Registry::KeyHash::operator()(std::string_view key) const {
  std::uint64_t h = kFNVOffset;
  for (char c : key) h = Mix(h, c);  // stored keys are lower case already
  return h;
}

// Hashes the parts as if they were joined and lower-cased: "Docs" and "CreatePage" hash like
// "docs.createpage". Any difference would make lookups miss.
std::size_t Registry::KeyHash::operator()(const KeyView& key) const {
  std::uint64_t h = kFNVOffset;
  for (char c : key.toolkit) h = Mix(h, core::Lower(c));
  h = Mix(h, '.');
  for (char c : key.tool) h = Mix(h, core::Lower(c));
  return h;
}

bool Registry::KeyEqual::operator()(const KeyView& a, std::string_view b) const {
  // Equal lengths keep the indexing below in range: 4 + 1 + 10 is 15 for "docs.createpage".
  if (b.size() != a.toolkit.size() + 1 + a.tool.size()) return false;
  std::size_t i = 0;
  for (char c : a.toolkit) {
    if (core::Lower(c) != b[i++]) return false;
  }
  if (b[i++] != '.') return false;
  for (char c : a.tool) {
    if (core::Lower(c) != b[i++]) return false;
  }
  return true;
}

// A version already present is replaced, so the last definition with the same version text wins.
void Registry::Put(Versions& versions, std::string_view version,
                   std::shared_ptr<const Definition> def) {
  for (auto& [v, d] : versions) {
    if (v == version) {
      d = std::move(def);
      return;
    }
  }
  versions.emplace_back(std::string(version), std::move(def));
}

Registry::Registry(std::vector<Definition> definitions) {
  names_.reserve(definitions.size());
  for (auto& def : definitions) {
    auto shared = std::make_shared<const Definition>(std::move(def));
    std::string key = shared->GetName().KeyWithoutVersion();
    auto [it, inserted] = names_.try_emplace(std::move(key));
    // Registering Math.Add 1 and then 2 puts the first under "0" and "1", and the second under "2"
    // alone.
    if (inserted) Put(it->second, kDefaultVersion, shared);
    Put(it->second, shared->toolkit.version, shared);
  }
}

core::Result<std::shared_ptr<const Definition>> Registry::Get(const Name& name) const {
  auto it = names_.find(KeyView{name.toolkit_name, name.tool_name});
  if (it == names_.end()) return core::Error(kErrToolDefinitionNotFound);
  std::string_view version = name.toolkit_version.empty() ? std::string_view(kDefaultVersion)
                                                          : std::string_view(name.toolkit_version);
  for (const auto& [v, def] : it->second) {
    if (v == version) return def;
  }
  // Only reachable with a version: "0" is always present.
  return core::Error::WithDetail(kErrToolVersionNotFound, name.Key());
}

std::vector<std::shared_ptr<const Definition>> Registry::GetDefaultToolDefinitions() const {
  return defaults_.Get([this] {
    std::vector<std::shared_ptr<const Definition>> out;
    out.reserve(names_.size());
    for (const auto& [key, versions] : names_) {
      for (const auto& [v, def] : versions) {
        if (v == kDefaultVersion) {
          out.push_back(def);
          break;
        }
      }
    }
    // The hash table has no fixed order, so sorting makes the result repeatable.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a->SortKey() < b->SortKey(); });
    return out;
  });
}

Registry NewRegistry(std::vector<Definition> definitions) {
  return Registry(std::move(definitions));
}

}  // namespace kestro::tool
