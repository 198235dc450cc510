/*
 * Keeps tenants' model configurations in the database and serves them together with the fixed ones
 * from the configuration file. Writes take the tenant from the bindings, turn settings into
 * columns with the key encrypted, run one statement and then drop the cached entry. Reads go the
 * other way: a row is decrypted and parsed back into settings, and a static model answers when the
 * tenant has no row. The chat path puts ResolvedCache in front of that read; its generation
 * counter stops a slow read from storing a value that a write has meanwhile replaced.
 */
#include "models/store.h"

#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/co_result.h"
#include "core/ids.h"
#include "core/json_fields.h"
#include "core/strings.h"
#include "models/queries.h"
#include "storage/connection.h"
#include "tool/json_text.h"

namespace kestro::models {

namespace json = boost::json;

namespace {

json::array StopList(const std::vector<std::string>& stop) {
  json::array out;
  for (const auto& s : stop) out.emplace_back(s);
  return out;
}

// An absent key gives an empty list, so a caller that must tell absent from empty has to look
// first, as ParseOpenAIParams does. One item that isn't a text fails the whole list.
core::Result<std::vector<std::string>> ReadStop(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const json::value* v = core::jsonfields::Find(o, key);
  if (v == nullptr) return out;
  if (!v->is_array()) return core::Error("\"" + std::string(key) + "\" must be a list of texts");
  for (const auto& item : v->as_array()) {
    if (!item.is_string())
      return core::Error("\"" + std::string(key) + "\" must be a list of texts");
    out.emplace_back(item.as_string());
  }
  return out;
}

core::Result<std::optional<double>> ReadNumber(const json::object& o, std::string_view key) {
  const json::value* v = core::jsonfields::Find(o, key);
  if (v == nullptr) return std::optional<double>();
  if (!v->is_number()) return core::Error("\"" + std::string(key) + "\" must be a number");
  return std::optional<double>(v->to_number<double>());
}

core::Result<std::optional<std::int64_t>> ReadInt(const json::object& o, std::string_view key) {
  return core::jsonfields::ReadInt(core::jsonfields::Find(o, key), key);
}

core::Result<json::object> ParseObject(std::string_view text) {
  KESTRO_ASSIGN_OR_RETURN(json::value v, tool::ParseJSON(text));
  if (!v.is_object()) return core::Error("expected a JSON object");
  return std::move(v.as_object());
}

}  // namespace

// Writes just the members that are set, so ParseOpenAIParams gives back the same absent ones. A
// stop list that is set but empty is written as `[]` and stays distinct from no list.
std::string ParamsJSON(const OpenAIParams& p) {
  json::object o;
  if (p.temperature) o["temperature"] = *p.temperature;
  if (p.top_p) o["top_p"] = *p.top_p;
  if (p.max_tokens) o["max_tokens"] = *p.max_tokens;
  if (p.n) o["n"] = *p.n;
  if (p.stop) o["stop"] = StopList(*p.stop);
  if (p.frequency_penalty) o["frequency_penalty"] = *p.frequency_penalty;
  if (p.presence_penalty) o["presence_penalty"] = *p.presence_penalty;
  if (p.seed) o["seed"] = *p.seed;
  return tool::SerializeJSON(o);
}

// Writes zeros and empty texts too, as this type has no absent state for them; only metadata can
// be left out.
std::string ParamsJSON(const AnthropicParams& p) {
  json::object o;
  o["system"] = p.system;
  o["temperature"] = p.temperature;
  o["top_p"] = p.top_p;
  o["top_k"] = p.top_k;
  o["max_tokens"] = p.max_tokens;
  o["stop"] = StopList(p.stop);
  if (p.metadata) o["metadata"] = *p.metadata;
  return tool::SerializeJSON(o);
}

core::Result<OpenAIParams> ParseOpenAIParams(std::string_view text) {
  KESTRO_ASSIGN_OR_RETURN(json::object o, ParseObject(text));
  OpenAIParams p;
  KESTRO_ASSIGN_OR_RETURN(p.temperature, ReadNumber(o, "temperature"));
  KESTRO_ASSIGN_OR_RETURN(p.top_p, ReadNumber(o, "top_p"));
  KESTRO_ASSIGN_OR_RETURN(p.max_tokens, ReadInt(o, "max_tokens"));
  KESTRO_ASSIGN_OR_RETURN(p.n, ReadInt(o, "n"));
  // ReadStop gives an empty list for a missing key; the check leaves p.stop unset instead.
  if (core::jsonfields::Find(o, "stop") != nullptr) {
    KESTRO_ASSIGN_OR_RETURN(p.stop, ReadStop(o, "stop"));
  }
  KESTRO_ASSIGN_OR_RETURN(p.frequency_penalty, ReadNumber(o, "frequency_penalty"));
  KESTRO_ASSIGN_OR_RETURN(p.presence_penalty, ReadNumber(o, "presence_penalty"));
  KESTRO_ASSIGN_OR_RETURN(p.seed, ReadInt(o, "seed"));
  return p;
}

// Missing members become zero or empty, not the values of AnthropicParams::Defaults():
// `{"temperature":1}` gives max_tokens 0, not 250.
core::Result<AnthropicParams> ParseAnthropicParams(std::string_view text) {
  KESTRO_ASSIGN_OR_RETURN(json::object o, ParseObject(text));
  AnthropicParams p;
  KESTRO_ASSIGN_OR_RETURN(
      auto system, core::jsonfields::ReadString(core::jsonfields::Find(o, "system"), "system"));
  p.system = system.value_or("");
  KESTRO_ASSIGN_OR_RETURN(auto temperature, ReadNumber(o, "temperature"));
  p.temperature = temperature.value_or(0);
  KESTRO_ASSIGN_OR_RETURN(auto top_p, ReadNumber(o, "top_p"));
  p.top_p = top_p.value_or(0);
  KESTRO_ASSIGN_OR_RETURN(auto top_k, ReadInt(o, "top_k"));
  p.top_k = top_k.value_or(0);
  KESTRO_ASSIGN_OR_RETURN(auto max_tokens, ReadInt(o, "max_tokens"));
  p.max_tokens = max_tokens.value_or(0);
  KESTRO_ASSIGN_OR_RETURN(p.stop, ReadStop(o, "stop"));
  KESTRO_ASSIGN_OR_RETURN(
      p.metadata, core::jsonfields::ReadString(core::jsonfields::Find(o, "metadata"), "metadata"));
  return p;
}

namespace {

// Gives the tenant that scopes the queries and cache keys below; bindings that don't validate end
// the operation before it touches the database.
core::Result<std::string> TenantOf(std::span<const binding::Binding> bindings) {
  KESTRO_ASSIGN_OR_RETURN(binding::ValidatedBindings v, binding::ValidateBindings(bindings));
  return v.tenant.String();
}

// Null, empty and all-space columns count as having no value; `{}` doesn't.
bool Blank(const queries::OptText& t) { return !t || core::Trim(*t).empty(); }

// The stored columns of `settings`, the key sealed.
struct Columns {
  std::string type;
  std::string api_key;
  std::string base_url;
  std::string chat_endpoint;
  std::string model_name;
  queries::OptText extra_settings;
  queries::OptText default_params;
};

core::Result<Columns> ToColumns(const ProviderSettings& settings, const secure::Symmetric& cipher) {
  Columns c;
  c.type = std::string(ProviderType(settings));
  KESTRO_ASSIGN_OR_RETURN(secure::EncryptedValue sealed, cipher.Encrypt(APIKeyOf(settings)));
  c.api_key = std::move(sealed.text);
  if (const auto* o = std::get_if<OpenAISettings>(&settings)) {
    c.base_url = o->base_url;
    c.chat_endpoint = o->chat_endpoint;
    c.model_name = o->model;
    if (o->default_params) c.default_params = ParamsJSON(*o->default_params);
  } else {
    const auto& a = std::get<AnthropicSettings>(settings);
    c.base_url = a.base_url;
    c.chat_endpoint = a.chat_endpoint;
    c.model_name = a.model;
    // api_version has no column of its own; FromRow refuses an Anthropic row without it.
    c.extra_settings = tool::SerializeJSON(json::object{{"api_version", a.api_version}});
    if (a.default_params) c.default_params = ParamsJSON(*a.default_params);
  }
  return c;
}

// Reverses ToColumns. A key that doesn't decrypt, an unknown type, parameters that don't parse or
// an Anthropic row without a text api_version all give an error instead of partly filled settings.
core::Result<ConfigBinding> FromRow(const ModelConfig& row, const secure::Symmetric& cipher) {
  std::string key;
  // A null or empty column gives an empty key without calling Decrypt.
  if (row.api_key && !row.api_key->empty()) {
    KESTRO_ASSIGN_OR_RETURN(key, cipher.Decrypt(*row.api_key));
  }
  ConfigBinding out{row.model_id, OpenAISettings{}, binding::TenantBinding(row.tenant_id)};
  if (row.model_type == kTypeOpenAI) {
    OpenAISettings s;
    s.api_key = std::move(key);
    // A null column becomes an empty text, which replaces the default URL the struct starts with.
    s.base_url = row.base_url.value_or("");
    s.chat_endpoint = row.chat_endpoint.value_or("");
    s.model = row.model_name.value_or("");
    if (!Blank(row.default_params)) {
      KESTRO_ASSIGN_OR_RETURN(s.default_params, ParseOpenAIParams(*row.default_params));
    }
    out.settings = std::move(s);
    return out;
  }
  if (row.model_type != kTypeAnthropic) return core::Error("invalid model type: " + row.model_type);
  AnthropicSettings s;
  s.api_key = std::move(key);
  s.base_url = row.base_url.value_or("");
  s.chat_endpoint = row.chat_endpoint.value_or("");
  s.model = row.model_name.value_or("");
  // OpenAI rows may have no extra settings; here they carry the api_version, so blank is an error.
  if (Blank(row.extra_settings)) return core::Error("no extra settings found");
  KESTRO_ASSIGN_OR_RETURN(json::object extra, ParseObject(*row.extra_settings));
  const json::value* version = extra.if_contains("api_version");
  if (version == nullptr || !version->is_string())
    return core::Error("api_version is not a string");
  s.api_version = std::string(version->as_string());
  if (!Blank(row.default_params)) {
    KESTRO_ASSIGN_OR_RETURN(s.default_params, ParseAnthropicParams(*row.default_params));
  }
  out.settings = std::move(s);
  return out;
}

// The resolved configurations of the chat path, by tenant and model identifier, each kept for a
// while. This instance's own writes drop the entries they change at once; another instance's
// writes are seen once the entry expires.
class ResolvedCache {
 public:
  explicit ResolvedCache(core::Duration ttl) : ttl_(ttl) {}

  // A zero or negative time to live turns the cache off; FetchMostGranularConfigBinding checks
  // this before any lookup.
  bool Enabled() const { return ttl_ > core::Duration::zero(); }

  // The generation to pass to Put for a value about to be read from the database.
  std::uint64_t Generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }

  std::optional<ConfigBinding> Get(std::string_view tenant, std::string_view model_id) const {
    const auto now = core::Clock::now();
    std::lock_guard lock(mu_);
    auto it = entries_.find(Key(tenant, model_id));
    // An entry is stale from the very moment it expires. It isn't erased here: it stays until it
    // is overwritten, dropped or swept by Put.
    if (it == entries_.end() || it->second.expires <= now) return std::nullopt;
    return it->second.value;
  }

  // Keeps `value` unless a write happened since `generation` was taken: the value may predate it.
  void Put(std::string_view tenant, std::string_view model_id, const ConfigBinding& value,
           std::uint64_t generation) {
    const auto now = core::Clock::now();
    std::lock_guard lock(mu_);
    // Example: a read takes generation 4 and loads the old row; an update then finishes and Drop
    // makes it 5. Storing with 4 is refused, or the old settings would be served until they
    // expire. The counter covers all keys, so a write to another model also discards the result,
    // at the cost of one more query later.
    if (generation != generation_) return;
    // At 10000 entries the expired ones go first; if that frees nothing, the whole cache is
    // emptied, which costs fresh queries but keeps its size bounded.
    if (entries_.size() >= kMaxEntries) {
      std::erase_if(entries_, [now](const auto& e) { return e.second.expires <= now; });
      if (entries_.size() >= kMaxEntries) entries_.clear();
    }
    entries_.insert_or_assign(Key(tenant, model_id), Entry{value, now + ttl_});
  }

  void Drop(std::string_view tenant, std::string_view model_id) {
    std::lock_guard lock(mu_);
    // Raised even when no entry exists: a read still under way may be about to store one.
    ++generation_;
    entries_.erase(Key(tenant, model_id));
  }

 private:
  static constexpr std::size_t kMaxEntries = 10000;

  struct Entry {
    ConfigBinding value;
    core::Clock::time_point expires;
  };

  static std::string Key(std::string_view tenant, std::string_view model_id) {
    std::string key(tenant);
    // The zero byte keeps pairs apart: without it "ab" + "c" and "a" + "bc" would share a key.
    key += '\0';
    key += model_id;
    return key;
  }

  const core::Duration ttl_;
  // Drop runs inside the blocking bodies while Get and Put run in the awaiting coroutine, so calls
  // may overlap.
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;                    // guarded by mu_
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

class DatabaseStore final : public ModelStore {
 public:
  DatabaseStore(std::unique_ptr<storage::Database> db, std::vector<ConfigBinding> statics,
                std::shared_ptr<const secure::Symmetric> cipher, core::Logger logger,
                core::Duration resolved_ttl)
      : db_(std::move(db)),
        statics_(std::move(statics)),
        cipher_(std::move(cipher)),
        logger_(std::move(logger)),
        resolved_(resolved_ttl) {}
  ~DatabaseStore() override { db_->Close(); }

  // Each operation runs its body on the blocking pool; the body may use the arguments by
  // reference, as the awaiting coroutine stays suspended until it returns.
  core::Task<core::Status> CreateConfig(const core::Context& ctx, std::string_view model_id,
                                        const ProviderSettings& settings,
                                        std::span<const binding::Binding> bindings) override {
    auto body = [&]() -> core::Status {
      KESTRO_ASSIGN_OR_RETURN(std::string tenant, TenantOf(bindings));
      KESTRO_ASSIGN_OR_RETURN(Columns c, ToColumns(settings, *cipher_));
      CreateTenantLMConfigParams p;
      p.id = core::KSUID::New();
      p.tenant_id = tenant;
      p.created_at = std::chrono::system_clock::now();
      p.model_id = std::string(model_id);
      p.model_type = c.type;
      p.api_key = c.api_key;
      p.base_url = c.base_url;
      p.chat_endpoint = c.chat_endpoint;
      p.model_name = c.model_name;
      p.extra_settings = c.extra_settings;
      p.default_params = c.default_params;
      // A second configuration for the same tenant and model id fails here with
      // kErrKeyAlreadyExists.
      KESTRO_RETURN_IF_ERROR(ModelQueries(*db_).CreateTenantLMConfig(ctx, p));
      // A new row takes precedence over a static model of the same id, which may already be cached
      // for this tenant, so creation drops the entry too.
      resolved_.Drop(tenant, model_id);
      return core::Ok();
    };
    co_return co_await core::Blocking(body);
  }

  core::Task<core::Status> UpdateConfig(const core::Context& ctx, std::string_view model_id,
                                        const ProviderSettings& settings,
                                        std::span<const binding::Binding> bindings) override {
    auto body = [&]() -> core::Status {
      KESTRO_ASSIGN_OR_RETURN(std::string tenant, TenantOf(bindings));
      KESTRO_ASSIGN_OR_RETURN(Columns c, ToColumns(settings, *cipher_));
      // The update replaces and doesn't merge: settings without default parameters clear the
      // stored ones.
      UpdateTenantLMConfigParams p;
      p.updated_at = std::chrono::system_clock::now();
      p.api_key = c.api_key;
      p.base_url = c.base_url;
      p.chat_endpoint = c.chat_endpoint;
      p.model_name = c.model_name;
      p.extra_settings = c.extra_settings;
      p.default_params = c.default_params;
      p.tenant_id = tenant;
      p.model_id = std::string(model_id);
      core::Status updated = ModelQueries(*db_).UpdateTenantLMConfig(ctx, p);
      // Must follow the statement: dropping first would let a read in between take the new
      // generation, load the old row and cache it. It runs on failure too, as an error may follow
      // a change that did take effect.
      resolved_.Drop(tenant, model_id);
      return updated;
    };
    co_return co_await core::Blocking(body);
  }

  core::Task<core::Status> DeleteConfig(const core::Context& ctx, std::string_view model_id,
                                        std::span<const binding::Binding> bindings) override {
    auto body = [&]() -> core::Status {
      KESTRO_ASSIGN_OR_RETURN(std::string tenant, TenantOf(bindings));
      core::Status deleted = ModelQueries(*db_).DeleteTenantLMConfig(ctx, tenant, model_id);
      // From here on a static model with this id, if there is one, answers again for the tenant.
      resolved_.Drop(tenant, model_id);
      return deleted;
    };
    co_return co_await core::Blocking(body);
  }

  core::Task<core::Result<std::vector<ConfigBinding>>> FetchConfigs(
      const core::Context& ctx, std::span<const binding::Binding> bindings) override {
    auto body = [&]() -> core::Result<std::vector<ConfigBinding>> {
      KESTRO_ASSIGN_OR_RETURN(std::string tenant, TenantOf(bindings));
      KESTRO_ASSIGN_OR_RETURN(auto rows, ModelQueries(*db_).GetTenantLMConfigs(ctx, tenant));
      std::vector<ConfigBinding> all;
      for (const auto& row : rows) {
        // One unreadable row fails the whole list.
        KESTRO_ASSIGN_OR_RETURN(ConfigBinding c, FromRow(row, *cipher_));
        all.push_back(std::move(c));
      }
      // Static entries join the tenant's rows before the filter, which gets each entry's binding
      // and model id to settle models present in both.
      all.insert(all.end(), statics_.begin(), statics_.end());
      return binding::OnlyMostGranularBy<ConfigBinding>(
          all, [](const ConfigBinding& c) { return c.binding; },
          [](const ConfigBinding& c) { return std::string_view(c.model_id); });
    };
    co_return co_await core::Blocking(body);
  }

  core::Task<core::Result<ConfigBinding>> FetchConfigByModelID(
      const core::Context& ctx, std::string_view model_id,
      std::span<const binding::Binding> bindings) override {
    auto body = [&]() -> core::Result<ConfigBinding> {
      KESTRO_ASSIGN_OR_RETURN(std::string tenant, TenantOf(bindings));
      return ByModelID(ctx, tenant, model_id);
    };
    co_return co_await core::Blocking(body);
  }

  core::Task<core::Result<ConfigBinding>> FetchMostGranularConfigBinding(
      const core::Context& ctx, std::string_view model_id,
      const binding::CallerIdentity& caller) override {
    // The vector lives in the coroutine frame, so the span made from it stays valid across the
    // await.
    const std::vector<binding::Binding> bindings{binding::TenantBinding(caller.tenant_id)};
    if (!resolved_.Enabled()) co_return co_await FetchConfigByModelID(ctx, model_id, bindings);
    // Every chat call resolves its model's settings: served from the cache while it holds them.
    KESTRO_CO_ASSIGN_OR_RETURN(auto tenant, TenantOf(bindings));
    if (auto hit = resolved_.Get(tenant, model_id)) co_return std::move(*hit);
    // Taken before the read starts; taken afterwards, it would miss a write that happened during
    // the read.
    const std::uint64_t generation = resolved_.Generation();
    auto fetched = co_await FetchConfigByModelID(ctx, model_id, bindings);
    // Only successes are kept, so an unknown model is looked up again each time. The kept value
    // has its key already decrypted: a hit skips both the query and the decryption.
    if (fetched.ok()) resolved_.Put(tenant, model_id, *fetched, generation);
    co_return fetched;
  }

  core::Task<core::Result<ModelStub>> FetchMetadataByModelID(
      const core::Context& ctx, std::string_view model_id,
      std::span<const binding::Binding> bindings) override {
    // Needs just the id and type, so it neither decrypts the key nor parses the settings, and it
    // answers even for a row FromRow would refuse.
    auto body = [&]() -> core::Result<ModelStub> {
      KESTRO_ASSIGN_OR_RETURN(std::string tenant, TenantOf(bindings));
      auto row = ModelQueries(*db_).GetTenantLMConfigByModelID(ctx, tenant, model_id);
      if (row.ok()) return ModelStub{row->model_id, row->model_type};
      // Only a missing row leads to the static models; a database failure must not pass for an
      // absent row.
      if (!row.error().Is(storage::kErrKeyNotFound)) return std::move(row).error();
      const ConfigBinding* s = Static(model_id);
      if (s == nullptr) return storage::kErrKeyNotFound;
      return ModelStub{s->model_id, std::string(ProviderType(s->settings))};
    };
    co_return co_await core::Blocking(body);
  }

 private:
  // The pointer stays valid for the store's life, since statics_ never changes. With repeated ids
  // the first one wins.
  const ConfigBinding* Static(std::string_view model_id) const {
    for (const auto& s : statics_) {
      if (s.model_id == model_id) return &s;
    }
    return nullptr;
  }

  core::Result<ConfigBinding> ByModelID(const core::Context& ctx, std::string_view tenant,
                                        std::string_view model_id) {
    auto row = ModelQueries(*db_).GetTenantLMConfigByModelID(ctx, tenant, model_id);
    // A tenant row wins over a static model even when it can't be read: FromRow's error is
    // returned as it is.
    if (row.ok()) return FromRow(*row, *cipher_);
    if (!row.error().Is(storage::kErrKeyNotFound)) return std::move(row).error();
    if (const ConfigBinding* s = Static(model_id)) return *s;
    return core::Error("could not find config for model: " + std::string(model_id));
  }

  std::unique_ptr<storage::Database> db_;
  const std::vector<ConfigBinding> statics_;  // fixed at creation
  std::shared_ptr<const secure::Symmetric> cipher_;
  core::Logger logger_;
  ResolvedCache resolved_;
};

}  // namespace

core::Result<std::unique_ptr<ModelStore>> NewDatabaseStore(
    std::unique_ptr<storage::Database> db, const std::vector<ModelOptions>& static_models,
    std::shared_ptr<const secure::Symmetric> cipher, core::Logger logger,
    core::Duration resolved_ttl) {
  std::vector<ConfigBinding> statics;
  for (const auto& m : static_models) {
    // The first static model whose URLs don't pass ends the creation with its error, so no store
    // exists with such a model.
    KESTRO_RETURN_IF_ERROR(CheckURLs(m.provider));
    statics.push_back(ConfigBinding{m.id, m.provider, binding::StaticBinding()});
  }
  return std::unique_ptr<ModelStore>(std::make_unique<DatabaseStore>(
      std::move(db), std::move(statics), std::move(cipher), std::move(logger), resolved_ttl));
}

core::Result<std::unique_ptr<ModelStore>> NewStore(const storage::Configurer& configurer,
                                                   const std::vector<ModelOptions>& static_models,
                                                   std::shared_ptr<const secure::Symmetric> cipher,
                                                   core::Logger logger,
                                                   core::Duration resolved_ttl) {
  KESTRO_ASSIGN_OR_RETURN(std::unique_ptr<storage::Database> db,
                          storage::NewConnection(configurer));
  return NewDatabaseStore(std::move(db), static_models, std::move(cipher), std::move(logger),
                          resolved_ttl);
}

}  // namespace kestro::models
