/*
 * Keeps API keys as SHA-256 digests in a JSON file and finds a caller by the digest of the key
 * presented. Opening reads and checks the whole file into memory; if that yields no records, an
 * administrator key is created and its text handed back. Lookups share a lock on the in-memory
 * records. Adding a key takes the lock exclusively, writes the complete new list to disk and only
 * then swaps it into memory, so a failed write changes no answers. The file is replaced by a
 * rename, so a reader sees either the old list or the new one.
 */
#include "localcoord/key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "core/ids.h"
#include "secure/digest.h"

namespace kestro::localcoord {

namespace json = boost::json;

namespace {

// Version 2 added kPermissionAdmin; version 1 files are still read (see KeyStore::Open).
constexpr std::int64_t kFileVersion = 2;
constexpr std::int64_t kFileVersionBeforeAdmin = 1;
// Bytes of entropy in a key.
constexpr std::size_t kKeyBytes = 32;

std::string ErrnoText(int err) { return std::strerror(err); }

// UTC with whole seconds. With a four-digit year the text has 20 characters, so it fits the buffer
// with its terminator.
std::string NowRFC3339() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The prefix followed by the random bytes in hexadecimal: 32 bytes give 64 digits.
std::string NewKeyText() {
  unsigned char bytes[kKeyBytes];
  core::RandomBytes(bytes, sizeof bytes);
  return std::string(kKeyPrefix) +
         core::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool IsKnownPermission(std::string_view p) {
  return p == kPermissionRead || p == kPermissionUpdate || p == kPermissionAdmin;
}

// Looks at the four required fields only; a user id makes no difference.
bool IsLocalIdentity(const binding::CallerIdentity& id) {
  return id.customer_id == kLocalIdentityValue && id.tenant_id == kLocalIdentityValue &&
         id.project_id == kLocalIdentityValue && id.account_id == kLocalIdentityValue;
}

// Find compares digests as text, so a digest spelled in upper case would not match its key. Such
// an entry is refused at load instead.
bool IsLowerHexDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

core::Status CheckIdentity(const binding::CallerIdentity& id) {
  // The engine refuses a validated identity with any of these empty.
  if (id.customer_id.empty()) return core::Error("customer_id is empty");
  if (id.tenant_id.empty()) return core::Error("tenant_id is empty");
  if (id.project_id.empty()) return core::Error("project_id is empty");
  if (id.account_id.empty()) return core::Error("account_id is empty");
  // The user id is optional: absent is fine, present but empty is not.
  if (id.user_id && id.user_id->empty()) return core::Error("user_id is empty");
  return core::Ok();
}

// An empty list passes. Such a key can be identified but permits nothing.
core::Status CheckPermissions(const std::vector<std::string>& permissions) {
  for (const auto& p : permissions) {
    if (!IsKnownPermission(p)) return core::Error("unknown permission \"" + p + "\"");
  }
  return core::Ok();
}

json::object ToJson(const KeyRecord& r) {
  json::object o;
  o["id"] = r.id;
  o["sha256"] = r.sha256;
  o["customer_id"] = r.identity.customer_id;
  o["tenant_id"] = r.identity.tenant_id;
  o["project_id"] = r.identity.project_id;
  o["account_id"] = r.identity.account_id;
  // Left out when absent, which RecordFromJson reads back as no user id.
  if (r.identity.user_id) o["user_id"] = *r.identity.user_id;
  json::array perms;
  for (const auto& p : r.permissions) perms.emplace_back(p);
  o["permissions"] = std::move(perms);
  o["created_at"] = r.created_at;
  return o;
}

// An optional member that is missing or null reads as an empty string. A required one that is null
// fails the type check below, and a wrong type is an error in both cases.
core::Result<std::string> StringMember(const json::object& o, std::string_view key, bool required) {
  auto it = o.find(key);
  if (it == o.end() || (!required && it->value().is_null())) {
    if (required) return core::Error("\"" + std::string(key) + "\" is missing");
    return std::string();
  }
  if (!it->value().is_string()) {
    return core::Error("\"" + std::string(key) + "\" is not a string");
  }
  return std::string(it->value().get_string());
}

core::Result<KeyRecord> RecordFromJson(const json::value& v) {
  if (!v.is_object()) return core::Error("entry is not an object");
  const json::object& o = v.get_object();
  KeyRecord r;
  KESTRO_ASSIGN_OR_RETURN(r.id, StringMember(o, "id", false));
  KESTRO_ASSIGN_OR_RETURN(r.sha256, StringMember(o, "sha256", true));
  if (!IsLowerHexDigest(r.sha256)) {
    return core::Error("\"sha256\" is not 64 lower-case hexadecimal characters");
  }
  KESTRO_ASSIGN_OR_RETURN(r.identity.customer_id, StringMember(o, "customer_id", true));
  KESTRO_ASSIGN_OR_RETURN(r.identity.tenant_id, StringMember(o, "tenant_id", true));
  KESTRO_ASSIGN_OR_RETURN(r.identity.project_id, StringMember(o, "project_id", true));
  KESTRO_ASSIGN_OR_RETURN(r.identity.account_id, StringMember(o, "account_id", true));
  // Whether the member exists is settled here, so it is then read as required; null counts as
  // absent.
  if (auto u = o.find("user_id"); u != o.end() && !u->value().is_null()) {
    KESTRO_ASSIGN_OR_RETURN(r.identity.user_id, StringMember(o, "user_id", true));
  }
  // StringMember accepts empty strings, so the required fields are checked for content here.
  KESTRO_RETURN_IF_ERROR(CheckIdentity(r.identity));
  auto perms = o.find("permissions");
  if (perms == o.end() || !perms->value().is_array()) {
    return core::Error("\"permissions\" is not a list");
  }
  for (const auto& p : perms->value().get_array()) {
    if (!p.is_string()) return core::Error("\"permissions\" holds a value that is not a string");
    r.permissions.emplace_back(p.get_string());
  }
  KESTRO_RETURN_IF_ERROR(CheckPermissions(r.permissions));
  KESTRO_ASSIGN_OR_RETURN(r.created_at, StringMember(o, "created_at", false));
  return r;
}

core::Result<std::vector<KeyRecord>> ParseKeysFile(std::string_view text) {
  boost::system::error_code ec;
  // With an error code as argument, malformed text is reported through `ec` instead of an
  // exception.
  json::value doc = json::parse(text, ec);
  if (ec) return core::Error("not JSON: " + ec.message());
  if (!doc.is_object()) return core::Error("not a JSON object");
  const json::object& o = doc.get_object();
  // A file without a version counts as current, so its keys do not get the upgrade below.
  std::int64_t version = kFileVersion;
  if (auto v = o.find("version"); v != o.end()) {
    // Must be a JSON integer: "2" as a string or 2.0 is refused like an unknown version.
    if (!v->value().is_int64() || (v->value().get_int64() != kFileVersion &&
                                   v->value().get_int64() != kFileVersionBeforeAdmin)) {
      return core::Error("unsupported version");
    }
    version = v->value().get_int64();
  }
  auto keys = o.find("keys");
  if (keys == o.end() || !keys->value().is_array()) return core::Error("\"keys\" is not a list");
  std::vector<KeyRecord> records;
  std::size_t index = 0;
  for (const auto& entry : keys->value().get_array()) {
    auto r = RecordFromJson(entry);
    // One bad entry fails the whole file, so no key disappears unnoticed. The index counts from 0:
    // a fault in the second entry is reported as keys[1].
    if (!r.ok()) return core::Wrap("keys[" + std::to_string(index) + "]", r.error());
    // The first-start key of a file written before installation administrators existed keeps
    // administering this machine's installation.
    if (version == kFileVersionBeforeAdmin && IsLocalIdentity(r->identity) &&
        r->Permits(kPermissionUpdate) && !r->Permits(kPermissionAdmin)) {
      // Changes the record in memory only. The next Add writes it out, because Save stores the
      // full list under the current version.
      r->permissions.emplace_back(kPermissionAdmin);
    }
    records.push_back(std::move(*r));
    ++index;
  }
  return records;
}

// The content of the regular file `path`, or nothing when it does not exist.
core::Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as "no keys yet". Any other failure is an error, so an unreadable
    // file is not taken for a first start and replaced.
    if (errno == ENOENT) return std::optional<std::string>();
    return core::Error("failed to open coordinator keys file '" + path + "': " + ErrnoText(errno));
  }
  std::string out;
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the one that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Error("coordinator keys file '" + path + "' is not a regular file");
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return core::Error("failed to read coordinator keys file '" + path + "': " + ErrnoText(err));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// Creates every missing directory of `dir` with mode 0700; existing ones are left as they are.
core::Status MakeDirectories(const std::filesystem::path& dir) {
  if (dir.empty()) return core::Ok();
  std::filesystem::path current;
  // Grows the path part by part: "a/b/c" tries "a", "a/b" and "a/b/c". For an absolute path the
  // first part is the root, which already exists.
  for (const auto& part : dir) {
    current /= part;
    // EEXIST is also returned when the name belongs to a plain file; creating the next part or the
    // file itself then fails and reports it.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return core::Error("failed to create directory '" + current.string() +
                         "': " + ErrnoText(errno));
    }
  }
  return core::Ok();
}

// Replaces `path` with `content` atomically: a fresh 0600 file beside it, synced, then renamed.
core::Status WriteFileAtomically(const std::string& path, std::string_view content) {
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  KESTRO_RETURN_IF_ERROR(MakeDirectories(dir));

  unsigned char suffix[8];
  core::RandomBytes(suffix, sizeof suffix);
  // In the same directory as the target, because a rename is atomic only within one file system.
  // The random suffix keeps two writers apart.
  std::string aside =
      path + ".tmp-" +
      core::HexEncode(std::string_view(reinterpret_cast<const char*>(suffix), sizeof suffix));
  // O_EXCL refuses a name that already exists, and the mode applies from creation, so the content
  // is at no time readable by other users.
  int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::Error("failed to create '" + aside + "': " + ErrnoText(errno));
  auto fail = [&](std::string what) {
    // Taken before the cleanup, whose own calls may change errno.
    int err = errno;
    ::close(fd);
    ::unlink(aside.c_str());
    return core::Error(what + " '" + aside + "': " + ErrnoText(err));
  };
  // The umask may only narrow the mode; make sure it is exactly owner read/write.
  if (::fchmod(fd, 0600) != 0) return fail("failed to set the mode of");
  std::size_t written = 0;
  // A write may take only part of the data, so the loop goes on from where the last one stopped.
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("failed to write");
    }
    written += static_cast<std::size_t>(n);
  }
  // Before the rename: otherwise a crash could leave the final name pointing at content that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("failed to sync");
  // `fail` is not used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(aside.c_str());
    return core::Error("failed to close '" + aside + "': " + ErrnoText(err));
  }
  if (::rename(aside.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(aside.c_str());
    return core::Error("failed to replace '" + path + "': " + ErrnoText(err));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new file is already in place, so a failure here is not reported as a failed
  // write.
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return core::Ok();
}

}  // namespace

// No permission implies another: "admin" alone does not grant "read". This is why the first key is
// given all three.
bool KeyRecord::Permits(std::string_view operation) const {
  return std::find(permissions.begin(), permissions.end(), operation) != permissions.end();
}

core::Result<std::string> DefaultKeysFile() {
  std::string base;
  // A variable that is set but empty counts as unset. With only HOME=/home/u the result is
  // /home/u/.local/share/kestro/coordinator-keys.json.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::string(home) + "/.local/share";
  } else {
    return core::Error(
        "cannot find the coordinator keys file: neither XDG_DATA_HOME nor HOME is set");
  }
  return base + "/kestro/coordinator-keys.json";
}

core::Result<OpenedKeys> KeyStore::Open(std::string path) {
  if (path.empty()) return core::Error("coordinator keys file path is empty");
  std::unique_ptr<KeyStore> store(new KeyStore(path));

  KESTRO_ASSIGN_OR_RETURN(auto text, ReadIfExists(path));
  if (text) {
    // A file that cannot be parsed ends the opening and stays untouched; it is not replaced by one
    // with a fresh key.
    auto records = ParseKeysFile(*text);
    if (!records.ok()) {
      return core::Error::WithDetail(kErrCorruptKeysFile,
                                     "'" + path + "': " + records.error().Message());
    }
    store->records_ = std::move(*records);
  }

  OpenedKeys opened;
  // Also true for a file whose list is empty, so an opened store has at least one key.
  if (store->records_.empty()) {
    binding::CallerIdentity admin{
        std::string(kLocalIdentityValue), std::string(kLocalIdentityValue),
        std::string(kLocalIdentityValue), std::string(kLocalIdentityValue), std::nullopt};
    auto key =
        store->Add(std::move(admin), {std::string(kPermissionRead), std::string(kPermissionUpdate),
                                      std::string(kPermissionAdmin)});
    if (!key.ok()) return core::Wrap("failed to create the admin API key", key.error());
    // Set only when a key was created in this call. This is the caller's one chance to show it, as
    // the store keeps just the digest.
    opened.created_key = std::move(*key);
  }
  opened.store = std::move(store);
  return opened;
}

std::optional<KeyRecord> KeyStore::Find(std::string_view key) const {
  // Hashed before the lock is taken, so the lock covers only the comparison.
  std::string digest = secure::Sha256Hex(key);
  std::shared_lock lock(mu_);
  const KeyRecord* found = nullptr;
  // No early exit: the time taken does not depend on which record matched.
  for (const auto& r : records_) {
    // The comparison stands first in the condition so that it runs for each record, even after a
    // match. The first match wins.
    if (secure::ConstantTimeEquals(digest, r.sha256) && found == nullptr) found = &r;
  }
  if (found == nullptr) return std::nullopt;
  // Returns a copy made while the lock is held; the pointer would not survive a later Add, which
  // replaces the vector.
  return *found;
}

core::Result<std::string> KeyStore::Add(binding::CallerIdentity identity,
                                        std::vector<std::string> permissions) {
  // Checked before anything is stored, because a bad record would make the whole file unreadable
  // at the next start.
  KESTRO_RETURN_IF_ERROR(CheckIdentity(identity));
  KESTRO_RETURN_IF_ERROR(CheckPermissions(permissions));

  std::string key = NewKeyText();
  KeyRecord record;
  record.id = "key_" + core::NewKSUIDString();
  record.sha256 = secure::Sha256Hex(key);
  record.identity = std::move(identity);
  record.permissions = std::move(permissions);
  record.created_at = NowRFC3339();

  // Held across the file write: two calls at once would otherwise start from the same list, and
  // the later write would drop the other's key. Lookups wait for that long.
  std::unique_lock lock(mu_);
  // Works on a copy, so that records_ is unchanged when Save fails.
  std::vector<KeyRecord> next = records_;
  next.push_back(std::move(record));
  KESTRO_RETURN_IF_ERROR(Save(next));
  records_ = std::move(next);
  return key;
}

// Writes the full list, not just the new record. It takes no lock itself; Add calls it with the
// lock held.
core::Status KeyStore::Save(const std::vector<KeyRecord>& records) const {
  json::array keys;
  for (const auto& r : records) keys.emplace_back(ToJson(r));
  json::object doc{{"version", kFileVersion}, {"keys", std::move(keys)}};
  auto st = WriteFileAtomically(path_, json::serialize(doc) + "\n");
  if (!st.ok()) return core::Wrap("failed to write coordinator keys file", st.error());
  return core::Ok();
}

}  // namespace kestro::localcoord
