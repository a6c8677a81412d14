// The application's own updates: the release manifest fetched over HTTPS, the minisign (Ed25519)
// signature of the downloaded package checked against the key built into this installation, and
// the installation's files replaced in one atomic step. Nothing is installed that the key did not
// sign, and with no endpoint configured nothing is ever asked of the network.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/dispatcher.hpp"

namespace tess::updater {

// The name of the file that marks a folder as an installation made by the installer. Only such
// a folder is ever replaced: a copy run from a build tree or a package manager's folder is not.
inline constexpr std::string_view kInstallationMarker = "tessarine-installation";

struct UpdaterSettings {
  // The release manifest's address; empty means updates are off.
  std::string endpoint;
  // The minisign public key: the base64 text of the two-line key file, or the file's text itself.
  std::string public_key;
  // Test rigs only: trust this PEM file instead of the system's certificates.
  std::string ca_file;
  std::chrono::milliseconds manifest_timeout{30000};
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds idle_timeout{60};
  // A stop requested here ends a transfer in flight (the application is closing).
  std::stop_token stop{};
};

// The values this build was configured with.
UpdaterSettings configured_settings();

// ---- Versions ----

// Semantic-version order of two version texts ("1.4.0", "v1.10.0-beta.2"): negative, zero or
// positive. A text that is no version is an error.
std::expected<int, std::string> compare_versions(std::string_view a, std::string_view b);

// ---- Signatures ----

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// The signed trusted comment when `signature` (a minisign signature file's text, or its base64
// form as release manifests carry it) is a valid signature of the file at `path` by `key`,
// including the signature of that comment; otherwise the sentence that says why not.
std::expected<std::string, std::string> verify_file(const std::filesystem::path& path,
                                                   std::string_view signature,
                                                   const PublicKey& key);

// Whether the signed trusted comment names this very offer. The comment carries
// "version:{}", "platform:{}" and "file:{}" among its words (separated by blanks or tabs, as
// minisign writes "timestamp:{}\tfile:{}"): a signature made for another version, platform or file
// name must not install, or whoever answers the manifest could offer any package ever signed.
std::expected<void, std::string> check_signed_offer(std::string_view trusted_comment,
                                                    std::string_view version,
                                                    std::string_view platform,
                                                    std::string_view file_name);

inline constexpr std::string_view kSignatureNotForOffer =
    "The update's signature was made for another version, platform or file than the one on offer.";

inline constexpr std::string_view kSignatureMismatch =
    "The update's signature does not match its package.";
inline constexpr std::string_view kUntrustedKey =
    "The update is signed with a key that this installation does not trust.";
inline constexpr std::string_view kMalformedSignature = "The update's signature cannot be read.";
// The check's answer in a build without an update endpoint: nothing was asked, so the page
// neither claims the copy is up to date nor logs a contact with the update server.
inline constexpr std::string_view kUpdatesOff = "Updates are turned off in this build.";

// ---- The manifest ----

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string url;
  std::string signature;
};

// The release that the manifest offers for this platform, nothing when the server answers 204.
using Headers = std::vector<std::pair<std::string, std::string>>;
std::expected<std::optional<Release>, std::string> fetch_release(const UpdaterSettings& settings,
                                                                 const Headers& headers);

// The manifest's release when it is strictly newer than `running`; nothing otherwise, and
// nothing without asking anyone when no endpoint is configured.
std::expected<std::optional<Release>, std::string> check_for_update(
    const UpdaterSettings& settings, std::string_view running, const Headers& headers);

// ---- Installing ----

// The folder of an installation made by the installer: the executable's folder or its parent,
// whichever holds the marker file.
std::optional<std::filesystem::path> find_installation(const std::filesystem::path& executable);

// Exchanges two folders in one step; where the file system cannot exchange, the first is moved
// aside and the second put in its place, and moved back if that fails. After success `target`
// holds what `replacement` held and `replacement` the former `target`.
std::expected<void, std::string> swap_folders(const std::filesystem::path& replacement,
                                              const std::filesystem::path& target,
                                              bool allow_exchange = true);

// Asks the manifest again, and when it still offers `version` and that is newer than `running`,
// downloads its package, verifies its signature, unpacks it beside the installation and swaps
// it in. The installation is untouched on any failure.
std::expected<void, std::string> install_update(const UpdaterSettings& settings,
                                               std::string_view running, std::string_view version,
                                               const std::filesystem::path& installation);

// What the application knows of itself at start: where it is installed, if by the installer,
// and which file to start again after an update replaced it.
struct UpdaterState {
  UpdaterSettings settings;
  std::optional<std::filesystem::path> installation;
  std::filesystem::path executable;
  // The executable to run for a relaunch: the same file name inside the replaced installation.
  std::filesystem::path relaunch_executable() const;
};

UpdaterState current_updater_state();

std::vector<CommandSpec> updater_commands();

}  // namespace tess::updater
