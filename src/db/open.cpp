// The data key and the open of the encrypted database.
//
// The key file holds the 64-character hex form of the key, either wrapped with AES-256-GCM
// under a secret kept in the Secret Service (the form written when one answers) or plain. The
// wrapped form starts with a fixed marker, so a reader knows which form it has without guessing.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "db/db.hpp"
#include "lib/log.hpp"
#include "platform/secret_store.hpp"
#include "util/fd.hpp"

// The codec entry points are declared only with SQLITE_HAS_CODEC; the library always has them.
extern "C" int sqlite3_key(sqlite3* db, const void* key, int key_length);

namespace tess {
namespace {

constexpr std::string_view kTarget = "app_lib::db";

// Where the wrapping secret lives in the Secret Service.
constexpr std::string_view kWrapService = "com.tessarine.notes";
constexpr std::string_view kWrapAccount = "dbkey-wrapping-key";
constexpr std::string_view kWrapLabel = "Tessarine database key protection";

// Layout of the wrapped form: marker, nonce, ciphertext of the 64-character key text, tag.
constexpr std::string_view kWrapMarker = "TSKWRAP1";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeyTextSize = 64;
constexpr std::size_t kWrappedSize = kWrapMarker.size() + kNonceSize + kKeyTextSize + kTagSize;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_key_text(std::string_view text) {
  if (text.size() != kKeyTextSize) return false;
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-GCM over the key text with the marker as associated data.
std::expected<std::string, std::string> seal(std::string_view key_text,
                                             const std::string& wrapping_key) {
  std::string out(kWrapMarker);
  std::string nonce(kNonceSize, '\0');
  random_bytes(std::span(reinterpret_cast<std::uint8_t*>(nonce.data()), nonce.size()));
  out += nonce;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  std::string sealed(key_text.size(), '\0');
  std::string tag(kTagSize, '\0');
  int len = 0;
  const auto* key = reinterpret_cast<const unsigned char*>(wrapping_key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                                    reinterpret_cast<const unsigned char*>(kWrapMarker.data()),
                                    static_cast<int>(kWrapMarker.size())) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(sealed.data()),
                                    &len, reinterpret_cast<const unsigned char*>(key_text.data()),
                                    static_cast<int>(key_text.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), nullptr, &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                      tag.data()) == 1;
  if (!ok) return std::unexpected(std::string("the key could not be encrypted"));
  return out + sealed + tag;
}

std::expected<std::string, std::string> open_sealed(std::string_view file,
                                                    const std::string& wrapping_key) {
  if (file.size() != kWrappedSize) {
    return std::unexpected(std::string("the protected key file has the wrong size"));
  }
  const auto nonce = file.substr(kWrapMarker.size(), kNonceSize);
  const auto sealed = file.substr(kWrapMarker.size() + kNonceSize, kKeyTextSize);
  std::string tag(file.substr(file.size() - kTagSize));
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  std::string text(kKeyTextSize, '\0');
  int len = 0;
  const bool ok = ctx &&
                  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                     reinterpret_cast<const unsigned char*>(wrapping_key.data()),
                                     reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                                    reinterpret_cast<const unsigned char*>(kWrapMarker.data()),
                                    static_cast<int>(kWrapMarker.size())) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(text.data()), &len,
                                    reinterpret_cast<const unsigned char*>(sealed.data()),
                                    static_cast<int>(sealed.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                      tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), nullptr, &len) == 1;
  if (!ok) {
    return std::unexpected(
        std::string("the key file does not open with the secret kept in the secret store"));
  }
  return text;
}

constexpr std::string_view kStoreDidNotAnswer = "the secret store did not answer: ";

// Why the key's protection failed: the sentence, and whether the secret store answered at all
// (a store that did not answer says nothing about the key or the database).
struct KeyFault {
  enum class Kind { StoreSilent, Other };
  Kind kind;
  std::string text;
};

KeyFault key_fault(std::string text) { return {KeyFault::Kind::Other, std::move(text)}; }

// The wrapping secret as raw bytes; made and stored when `create` and the store has none.
std::expected<std::string, KeyFault> wrapping_key(platform::SecretStore& secrets, bool create) {
  auto found = secrets.lookup(kWrapService, kWrapAccount);
  if (!found) {
    return std::unexpected(
        KeyFault{KeyFault::Kind::StoreSilent, std::string(kStoreDidNotAnswer) + found.error()});
  }
  if (!*found) {
    if (!create) {
      return std::unexpected(
          key_fault("the secret that protects the key file is not in the secret store"));
    }
    std::array<std::uint8_t, 32> fresh{};
    random_bytes(fresh);
    if (auto stored = secrets.store(kWrapService, kWrapAccount, kWrapLabel, hex_encode(fresh));
        !stored) {
      return std::unexpected(key_fault("the secret store did not keep the secret: " + stored.error()));
    }
    // Read it back: only a secret the store really keeps may protect the key.
    return wrapping_key(secrets, false);
  }
  auto bytes = hex_decode(**found);
  if (!bytes || bytes->size() != 32) {
    return std::unexpected(key_fault("the secret store holds a malformed protection secret"));
  }
  return std::move(*bytes);
}

// The key text held by the file's bytes: unwrapped when the file has the protected form,
// otherwise the file's text (untrimmed).
std::expected<std::string, KeyFault> key_text_from_file(const std::string& content,
                                                        platform::SecretStore* secrets) {
  if (std::string_view(content).starts_with(kWrapMarker)) {
    if (secrets == nullptr) {
      return std::unexpected(key_fault("the key file is protected and no secret store is used"));
    }
    auto key = wrapping_key(*secrets, false);
    if (!key) return std::unexpected(std::move(key.error()));
    auto opened = open_sealed(content, *key);
    if (!opened) return std::unexpected(key_fault(std::move(opened.error())));
    return std::move(*opened);
  }
  if (!is_valid_utf8(content)) return std::unexpected(key_fault("the key file is not text"));
  return content;
}

// The key file's content for a new key: the protected form when the store keeps the secret,
// otherwise the plain form, with a warning; or the reason, when only the protected form will do.
std::expected<std::string, KeyFault> key_file_content(const std::string& key_text,
                                                      platform::SecretStore* secrets,
                                                      bool protected_only) {
  KeyFault reason = key_fault("no secret store is used");
  if (secrets != nullptr) {
    auto key = wrapping_key(*secrets, true);
    if (key) {
      auto sealed = seal(key_text, *key);
      if (sealed) return std::move(*sealed);
      reason = key_fault(std::move(sealed.error()));
    } else {
      reason = std::move(key.error());
    }
  }
  if (protected_only) return std::unexpected(std::move(reason));
  log::warn(kTarget, "The database key is kept unprotected in {} (readable only by its owner): {}",
            kKeyFile, reason.text);
  return key_text;
}

// A key kept plain because no secret store answered when it was made is wrapped as soon as one
// does (the user unlocked or installed a keyring and restarted), so the advice to do so holds.
// Best effort: the file is replaced only by a form that was read back to the same key, in one
// atomic rename; any failure leaves the plain file as it was.
void protect_plain_key(const std::filesystem::path& key_path, const std::string& key_text,
                       platform::SecretStore& secrets) {
  auto key = wrapping_key(secrets, true);
  if (!key) return;
  auto sealed = seal(key_text, *key);
  if (!sealed) return;
  auto back = open_sealed(*sealed, *key);
  if (!back || *back != key_text) return;
  if (auto written = platform::write_private_file(key_path, *sealed); !written) {
    log::warn(kTarget, "The database key could not be moved under the secret store: {}",
              written.error());
    return;
  }
  log::info(kTarget, "The database key is now protected by the secret store");
}

enum class FileState { Absent, Present };

std::expected<FileState, std::error_code> file_state(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return FileState::Absent;
  if (ec) return std::unexpected(ec);
  return FileState::Present;
}

// Makes a new data key and its file. Beside a database that has content the new key cannot open
// it: the key check that follows then reports the mismatch, whose text tells the user that the
// data is intact, and the reset is the way on.
std::expected<std::string, DbError> create_key(const std::filesystem::path& key_path,
                                               platform::SecretStore* secrets,
                                               bool protected_only) {
  std::array<std::uint8_t, 32> key{};
  random_bytes(key);
  std::string key_text = hex_encode(key);
  auto content = key_file_content(key_text, secrets, protected_only);
  if (!content) {
    if (content.error().kind == KeyFault::Kind::StoreSilent) {
      return std::unexpected(DbError::keyring_unavailable(std::move(content.error().text)));
    }
    return std::unexpected(DbError::key_file("write: " + content.error().text));
  }
  if (auto written = platform::write_private_file(key_path, *content); !written) {
    return std::unexpected(DbError::key_file("write: " + written.error()));
  }
  log::info(kTarget, "Generated new database encryption key");
  return key_text;
}

// The key text of the database: read from the key file, or made for a new installation.
std::expected<std::string, DbError> database_key_text(const std::filesystem::path& app_data,
                                                      platform::SecretStore* secrets,
                                                      bool protected_only) {
  const auto key_path = app_data / kKeyFile;
  auto key_state = file_state(key_path);
  if (!key_state) return std::unexpected(DbError::key_file("read: " + key_state.error().message()));
  if (*key_state == FileState::Absent) {
    return create_key(key_path, secrets, protected_only);
  }
  auto content = read_file_bytes(key_path);
  if (!content) return std::unexpected(DbError::key_file("read: " + content.error().message()));
  auto text = key_text_from_file(*content, secrets);
  if (!text) {
    // A store that did not answer says nothing about the key or the database.
    if (text.error().kind == KeyFault::Kind::StoreSilent) {
      return std::unexpected(DbError::keyring_unavailable(std::move(text.error().text)));
    }
    return std::unexpected(DbError::key_file("read: " + text.error().text));
  }
  const std::string_view trimmed = trim(*text);
  // Only a well-formed key reaches the engine.
  if (!is_key_text(trimmed)) {
    return std::unexpected(
        DbError::key_file("read: the key file does not hold a 64-character hexadecimal key"));
  }
  if (!std::string_view(*content).starts_with(kWrapMarker) && secrets != nullptr) {
    protect_plain_key(key_path, std::string(trimmed), *secrets);
  }
  return std::string(trimmed);
}

}  // namespace

std::expected<std::string, std::string> key_storage(const std::filesystem::path& app_data) {
  const auto key_path = app_data / kKeyFile;
  auto state = file_state(key_path);
  if (!state) return std::unexpected("Could not read the key file: " + state.error().message());
  if (*state == FileState::Absent) return std::string("none");
  auto content = read_file_bytes(key_path);
  if (!content) return std::unexpected("Could not read the key file: " + content.error().message());
  return std::string(std::string_view(*content).starts_with(kWrapMarker) ? "protected" : "plain");
}

namespace {

// Gives an existing file mode 0600; a missing one is left missing.
void tighten_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 07777) != 0600) ::fchmod(fd.get(), 0600);
}

// The database and its companions hold clinical data, so only their owner may read them. The
// engine gives the journal, WAL and shared-memory files the mode of the database file, so the
// database file is made here with mode 0600, whatever the umask, before the engine opens it;
// files an earlier version left with a wider mode are tightened. Best effort: a path that
// cannot be created here fails in the engine's open with the engine's own error.
void make_database_files_private(const std::filesystem::path& db_path) {
  {
    // Opened only to create it (an existing file is left as it is); closed at once.
    UniqueFd created(::open(db_path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600));
  }
  for (std::string_view suffix : {"", "-journal", "-wal", "-shm"}) {
    tighten_file(db_path.string() + std::string(suffix));
  }
}

}  // namespace

DbOpenOptions default_open_options() {
  return {builtin_migrations(), &platform::secret_service()};
}

std::expected<SqlConnection, DbError> open_database_connection(
    const std::filesystem::path& app_data, const DbOpenOptions& options) {
  for (std::size_t i = 0; i < options.migrations.size(); ++i) {
    if (options.migrations[i].version != i + 1) {
      return std::unexpected(
          DbError::migration(fmt::format("migration at index {} has version {}, expected {}", i,
                                         options.migrations[i].version, i + 1)));
    }
  }

  const auto db_path = app_data / kDatabaseFile;
  make_database_files_private(db_path);
  auto connection = SqlConnection::open(db_path.string());
  if (!connection) {
    return std::unexpected(
        DbError::sqlite(std::move(connection.error().message), connection.error().code));
  }

  auto key_text = database_key_text(app_data, options.secrets, options.protected_key_only);
  if (!key_text) return std::unexpected(std::move(key_text.error()));

  // The raw-key form: the engine takes the 32 bytes as they are, with no passphrase derivation.
  const std::string raw_key = "x'" + *key_text + "'";
  if (sqlite3_key(connection->handle(), raw_key.data(), static_cast<int>(raw_key.size())) !=
      SQLITE_OK) {
    return std::unexpected(engine_error(*connection, connection->error_message()));
  }

  // Whatever stops the first read of the schema is reported as a mismatch: its text keeps the
  // user from deleting a database that may only be locked. The engine's own words go to the log.
  if (auto checked = connection->execute_batch("SELECT count(*) FROM sqlite_master;"); !checked) {
    log::error(kTarget,
               "DB key mismatch at {}. The encryption key in .dbkey does not match the database. "
               "The data file is intact — do NOT delete it.",
               db_path.string());
    log::debug(kTarget, "Key check failed: {}", checked.error());
    return std::unexpected(DbError::key_mismatch());
  }

  if (auto set = connection->execute_batch("PRAGMA foreign_keys = ON;\nPRAGMA synchronous = FULL;");
      !set) {
    return std::unexpected(engine_error(*connection, std::move(set.error())));
  }

  if (auto migrated = run_migrations(*connection, options.migrations); !migrated) {
    return std::unexpected(std::move(migrated.error()));
  }

  log::info(kTarget, "Database initialized at {}", db_path.string());
  return std::move(*connection);
}

std::expected<void, DbError> check_key_protection(platform::SecretStore* secrets) {
  if (secrets == nullptr) {
    return std::unexpected(DbError::key_file("write: no secret store is used"));
  }
  auto key = wrapping_key(*secrets, true);
  if (key) return {};
  if (key.error().kind == KeyFault::Kind::StoreSilent) {
    return std::unexpected(DbError::keyring_unavailable(std::move(key.error().text)));
  }
  return std::unexpected(DbError::key_file("write: " + key.error().text));
}

bool key_file_is_protected(const std::filesystem::path& app_data) {
  auto content = read_file_bytes(app_data / kKeyFile);
  return content && std::string_view(*content).starts_with(kWrapMarker);
}

std::expected<std::shared_ptr<AppDb>, DbError> open_database(
    const std::filesystem::path& app_data) {
  auto connection = open_database_connection(app_data, default_open_options());
  if (!connection) return std::unexpected(std::move(connection.error()));
  return std::make_shared<AppDb>(std::move(*connection));
}

std::expected<DataKey, std::string> load_encryption_key(const std::filesystem::path& app_data,
                                                        platform::SecretStore* secrets) {
  constexpr std::string_view kCannotRead = "Could not read encryption key: ";
  auto content = read_file_bytes(app_data / kKeyFile);
  if (!content) return std::unexpected(std::string(kCannotRead) + content.error().message());
  auto text = key_text_from_file(*content, secrets);
  if (!text) return std::unexpected(std::string(kCannotRead) + text.error().text);
  const std::string_view trimmed = trim(*text);

  if (char_count(trimmed) % 2 != 0) return std::unexpected("Invalid key hex: Odd number of digits");
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (!is_hex_digit(trimmed[i])) {
      // Every character before this one is a hex digit, so the byte index is also the
      // character position.
      const std::string shown = truncate_chars(trimmed.substr(i), 1);
      return std::unexpected(
          fmt::format("Invalid key hex: Invalid character '{}' at position {}", shown, i));
    }
  }
  auto bytes = hex_decode(trimmed);
  if (!bytes || bytes->size() != DataKey().size()) {
    return std::unexpected("Encryption key is not 32 bytes");
  }
  DataKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::expected<DataKey, std::string> load_encryption_key(const std::filesystem::path& app_data) {
  return load_encryption_key(app_data, &platform::secret_service());
}

}  // namespace tess
