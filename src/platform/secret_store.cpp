/*
 * Stores, finds and removes secrets under a pair of service and account, either in the desktop's
 * Secret Service over D-Bus or in a JSON file. `open_secret_store` picks the backend once, by
 * testing whether the service answers with an unlocked default keyring. The service backend gets
 * its proxy anew in each call and reports a locked keyring instead of prompting. The file backend
 * holds a mutex while it reads the whole list, finds the entry and, for a change, writes the list
 * back through a temporary file and a rename. Both return failures as text, while an absent secret
 * is an empty result for a lookup and success for a clear.
 */
#include "platform/secret_store.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "util/util.hpp"
#include "util/json.hpp"

namespace tess::platform {
namespace {

// D-Bus calls that get no answer give up after this long instead of the bus default (25 s).
constexpr int kCallTimeoutMs = 5000;

// The attribute names must equal the keys that `attributes` puts in its table. The entry with a
// null name ends the list, and the flag leaves the schema name out of the match, so items are
// found by service and account alone.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {"com.tessarine.notes.Secret",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
// Frees the list nodes and drops the reference on each item, so an item taken from the list is
// borrowed and must not outlive it.
struct ListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

// Collects a GError into a text and frees it.
class ErrorSlot {
 public:
  // GLib expects the location to hold null when a call begins, so use a fresh slot for each call
  // that can fail.
  GError** out() { return &raw_; }
  explicit operator bool() const { return raw_ != nullptr; }
  std::string text() const { return raw_ != nullptr ? raw_->message : "unknown error"; }
  ~ErrorSlot() {
    if (raw_ != nullptr) g_error_free(raw_);
  }

 private:
  GError* raw_ = nullptr;
};

std::unique_ptr<GHashTable, TableUnref> attributes(std::string_view service,
                                                   std::string_view account) {
  // The table frees its keys and values with g_free, so all of them must be heap copies, the fixed
  // key names included. The views need not end in a zero byte, which is why their length is passed
  // along.
  std::unique_ptr<GHashTable, TableUnref> table(
      g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(table.get(), g_strdup("account"), g_strndup(account.data(), account.size()));
  return table;
}

// The Secret Service proxy, or the reason there is none. Never autolaunches a bus.
std::expected<GPtr<SecretService>, std::string> connect(SecretServiceFlags flags) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty address counts as unset. The test comes before the first libsecret call, because
  // without an address GLib could try to start a bus.
  if (bus == nullptr || bus[0] == '\0') {
    return std::unexpected(std::string("no session bus is available"));
  }
  ErrorSlot error;
  GPtr<SecretService> service(secret_service_get_sync(flags, nullptr, error.out()));
  if (!service) return std::unexpected(error.text());
  // Set once the proxy exists, so it limits later calls made through it and not the connecting
  // itself.
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service.get()), kCallTimeoutMs);
  return service;
}

// The default collection when it exists and is unlocked; storing into a missing or locked one
// would ask the user through a prompt.
std::expected<GPtr<SecretCollection>, std::string> unlocked_default_collection(
    SecretService* service) {
  ErrorSlot error;
  GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
  // Null without an error means that no collection has the default alias, so the error has to be
  // checked first to tell the two cases apart.
  if (error) return std::unexpected(error.text());
  if (!collection) return std::unexpected(std::string("the secret store has no default keyring"));
  if (secret_collection_get_locked(collection.get())) {
    return std::unexpected(std::string("the default keyring is locked"));
  }
  return collection;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> SecretServiceStore::lookup(
    std::string_view service_name, std::string_view account) {
  // The session is what secrets travel through, so reading and storing ask for one; `clear` moves
  // no secret and does without.
  auto service = connect(SECRET_SERVICE_OPEN_SESSION);
  if (!service) return std::unexpected(service.error());
  auto attrs = attributes(service_name, account);
  ErrorSlot error;
  // No SECRET_SEARCH_UNLOCK: a locked item is reported, never unlocked through a prompt.
  std::unique_ptr<GList, ListFree> items(secret_service_search_sync(
      service->get(), schema(), attrs.get(), SECRET_SEARCH_LOAD_SECRETS, nullptr, error.out()));
  if (error) return std::unexpected(error.text());
  // An empty GList is a null pointer, so a search without a match ends here as "not found" and not
  // as an error.
  if (!items) return std::optional<std::string>();
  // If several items match, the first one is used.
  auto* item = static_cast<SecretItem*>(items->data);
  if (secret_item_get_locked(item)) {
    return std::unexpected(std::string("the keyring that holds the secret is locked"));
  }
  std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
  if (!value) return std::unexpected(std::string("the secret store did not hand out the secret"));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Built from pointer and length, so a secret with zero bytes inside comes back whole.
  return std::optional<std::string>(std::string(bytes, length));
}

std::expected<void, std::string> SecretServiceStore::store(std::string_view service_name,
                                                           std::string_view account,
                                                           std::string_view label,
                                                           std::string_view secret) {
  auto service = connect(SECRET_SERVICE_OPEN_SESSION);
  if (!service) return std::unexpected(service.error());
  // The collection is fetched just for this check and released again; the store call below names
  // the default collection by its alias.
  if (auto collection = unlocked_default_collection(service->get()); !collection) {
    return std::unexpected(collection.error());
  }
  auto attrs = attributes(service_name, account);
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  // The library wants a zero-terminated label, which a string_view does not promise.
  const std::string label_text(label);
  ErrorSlot error;
  if (!secret_service_store_sync(service->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                 label_text.c_str(), value.get(), nullptr, error.out())) {
    return std::unexpected(error.text());
  }
  return {};
}

std::expected<void, std::string> SecretServiceStore::clear(std::string_view service_name,
                                                           std::string_view account) {
  auto service = connect(SECRET_SERVICE_NONE);
  if (!service) return std::unexpected(service.error());
  auto attrs = attributes(service_name, account);
  ErrorSlot error;
  // FALSE without an error means nothing matched, which is success here.
  secret_service_clear_sync(service->get(), schema(), attrs.get(), nullptr, error.out());
  if (error) return std::unexpected(error.text());
  return {};
}

// Created on the first call and shared from then on. `open_secret_store` makes an instance of its
// own instead.
SecretServiceStore& secret_service() {
  static SecretServiceStore store;
  return store;
}

// A locked or missing default keyring counts as no answer, even when the service itself runs,
// because storing would fail there.
bool secret_service_answers() {
  auto service = connect(SECRET_SERVICE_OPEN_SESSION);
  return service && unlocked_default_collection(service->get()).has_value();
}

namespace {

using nlohmann::json;

std::string system_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// The entries of the file, an empty list when the file does not exist.
std::expected<json, std::string> read_entries(const std::filesystem::path& file) {
  std::error_code ec;
  auto type = std::filesystem::symlink_status(file, ec).type();
  // Tested before `ec`, since a missing file may set the error code as well. The link itself is
  // examined and not its target, so a dangling link is not taken for an absent file and goes on to
  // the read.
  if (type == std::filesystem::file_type::not_found) return json::array();
  if (ec) return std::unexpected(ec.message());
  auto text = read_file(file);
  if (!text) return std::unexpected(text.error());
  // With exceptions turned off, a syntax error yields a discarded value.
  json entries = json::parse(*text, nullptr, false);
  // Damaged content must be an error: treated as an empty list, the next `store` would overwrite
  // the file and lose all other entries.
  if (entries.is_discarded() || !entries.is_array()) {
    return std::unexpected("the secrets file " + file.string() + " is not readable");
  }
  return entries;
}

// Whether `entry` has the member `name` as a string equal to `expected`. A member of another
// type, as a hand-edited file may hold, does not match.
bool member_is(const json& entry, const char* name, std::string_view expected) {
  auto it = entry.find(name);
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// Entries that are not objects are passed over, and the first match wins. The iterator points into
// `entries`, so it must be used before the list changes.
json::iterator find_entry(json& entries, std::string_view service, std::string_view account) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->is_object() && member_is(*it, "service", service) &&
        member_is(*it, "account", account)) {
      return it;
    }
  }
  return entries.end();
}

std::expected<void, std::string> write_entries(const std::filesystem::path& file,
                                               const json& entries) {
  std::error_code ec;
  const auto folder = file.parent_path();
  // Access is narrowed to the owner just for a folder created here; an existing one keeps its
  // permissions. A bare file name has no parent and skips the block.
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  return write_private_file(file, dump_json(entries));
}

// Closes a file descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // A copy would close the same descriptor twice, and by then the number could belong to another
  // file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the failure (a deferred write error can surface here).
  int close_now() {
    int rc = ::close(fd_);
    // Cleared whether or not the close succeeded, so the destructor does not close the number
    // again.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

std::expected<std::optional<std::string>, std::string> FileSecretStore::lookup(
    std::string_view service, std::string_view account) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entries = read_entries(file_);
  if (!entries) return std::unexpected(entries.error());
  auto it = find_entry(*entries, service, account);
  // The test for the end must come first, as the iterator could not be dereferenced there.
  // Indexing a missing "secret" adds a null member to this local copy, which is not a string and
  // so counts as not found; the file is not touched.
  if (it == entries->end() || !(*it)["secret"].is_string()) return std::optional<std::string>();
  return std::optional<std::string>((*it)["secret"].get<std::string>());
}

std::expected<void, std::string> FileSecretStore::store(std::string_view service,
                                                        std::string_view account,
                                                        std::string_view label,
                                                        std::string_view secret) {
  // The file is JSON, which holds text only; other bytes would make writing it throw.
  for (std::string_view text : {service, account, label, secret}) {
    if (!is_valid_utf8(text))
      return std::unexpected(std::string("the secret store keeps only text"));
  }
  // Held from the read to the write. Otherwise two threads could read the same list, and the later
  // write would drop the entry of the earlier one.
  std::lock_guard<std::mutex> lock(mutex_);
  auto entries = read_entries(file_);
  if (!entries) return std::unexpected(entries.error());
  // An existing entry is replaced as a whole, so the label is renewed too and extra members are
  // lost.
  json entry = {{"service", service}, {"account", account}, {"label", label}, {"secret", secret}};
  auto it = find_entry(*entries, service, account);
  if (it == entries->end()) {
    entries->push_back(std::move(entry));
  } else {
    *it = std::move(entry);
  }
  return write_entries(file_, *entries);
}

std::expected<void, std::string> FileSecretStore::clear(std::string_view service,
                                                        std::string_view account) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entries = read_entries(file_);
  if (!entries) return std::unexpected(entries.error());
  auto it = find_entry(*entries, service, account);
  // Nothing to remove is success, as in the service backend, and the file is neither rewritten nor
  // created.
  if (it == entries->end()) return {};
  entries->erase(it);
  return write_entries(file_, *entries);
}

// Tested once, at the call. A service that stops answering later leads to errors from the returned
// store and not to a switch to the file.
std::unique_ptr<SecretStore> open_secret_store(const std::filesystem::path& fallback_file) {
  if (secret_service_answers()) return std::make_unique<SecretServiceStore>();
  return std::make_unique<FileSecretStore>(fallback_file);
}

// Readers see either the old file or the complete new one: the content goes to a temporary file
// that is renamed over `path` at the end. A failure before that leaves the old file as it was.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view content) {
  // The temporary file must share the target's folder, because a rename cannot cross file systems.
  // For a bare name that folder is ".".
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  // For "a.json" the template is "a.json.tmp-XXXXXX"; mkstemp writes the chosen letters over the
  // X's in this buffer, so `temp` then holds the real name.
  std::string temp = (folder / (path.filename().string() + ".tmp-XXXXXX")).string();
  Fd fd(::mkstemp(temp.data()));  // mkstemp creates the file with mode 0600
  if (fd.get() < 0) return std::unexpected(system_text(errno));
  // The error number is passed by value, which saves it before unlink can change errno.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(system_text(err));
  };
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) return fail(errno);
  std::size_t written = 0;
  // A write may take less than it was given. Of 10000 bytes, a first call that returns 4096 leaves
  // 5904 to be sent from offset 4096. An interrupted call is repeated, and empty content skips the
  // loop and leaves an empty file.
  while (written < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename does, or a crash could leave the final name on
  // an incomplete file.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close_now() != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  // The new file is already in place by now, so a folder that cannot be opened does not turn the
  // result into an error.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());  // makes the rename itself durable
  return {};
}

}  // namespace tess::platform
