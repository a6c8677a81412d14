/*
 * Finds, checks and installs updates of the running application, and offers this to the page as
 * two commands. A check fetches the manifest over HTTPS, picks the entry for this platform and
 * compares its version with the running one. An install repeats that check, downloads the package
 * into a staging folder beside the installation, verifies its signature and the signed comment,
 * unpacks it and swaps the two folders. The order matters: nothing is unpacked before the
 * signature holds, and the installation is not touched before the new tree has passed its checks.
 * Failures travel upward as sentences for the user, with some of the details going only to the
 * log.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "download/download.hpp"
#include "lib/log.hpp"
#include "util/fd.hpp"
#include "util/http_client.hpp"
#include "util/util.hpp"
#include "util/words.hpp"

namespace tess::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_lib::updater";
// A manifest is a few kilobytes of JSON; anything far larger is not one.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
// The application without its models is far smaller; a larger answer would only fill the disk.
constexpr std::uint64_t kMaxPackageBytes = 2ull * 1024 * 1024 * 1024;

#if defined(__x86_64__)
// This name is used twice and must agree in both places: as the key under "platforms" in the
// manifest, and as the "platform:" field in the package's signed comment.
constexpr std::string_view kPlatform = "linux-x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kPlatform = "linux-aarch64";
#else
constexpr std::string_view kPlatform = "linux";
#endif

// Parts of the core that a text leaves out stay zero, so "1.2" and "1.2.0" compare as equal.
struct Version {
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string> pre;  // the pre-release identifiers; empty for a release
};

// Accepts plain decimal digits only. Empty text, a leading zero as in "01", a sign, trailing
// characters and values beyond 64 bits give nullopt, which refuses a core part but makes a
// pre-release identifier count as text.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Always gives at least one part, and keeps empty ones: "1..2" becomes "1", "" and "2". The
// callers depend on this to notice misplaced dots.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t end = text.find(at);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

// Reads "v1.4.0-rc.2+build7" as core 1, 4, 0 with the pre-release identifiers "rc" and "2". The
// build part must go before the dash is looked for, since it may contain a dash itself:
// "1.0.0+a-b" is a plain release.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));  // build metadata has no bearing on the order
  Version v;
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    // A dash with nothing after it yields one empty identifier, so "1.0.0-" is refused instead of
    // passing as a release.
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto parts = split(text, '.');
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = number(parts[i]);
    if (!n) return std::nullopt;
    v.core[i] = *n;
  }
  return v;
}

// Two numbers compare by value, so "9" comes before "10"; as text the order would be reversed. Two
// texts compare byte by byte, so "beta" comes before "rc".
int compare_identifiers(const std::string& a, const std::string& b) {
  auto na = number(a);
  auto nb = number(b);
  if (na && nb) return *na < *nb ? -1 : *na > *nb ? 1 : 0;
  if (na) return -1;  // numeric identifiers sort before alphanumeric ones
  if (nb) return 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

// The comparison is case-sensitive, and the size test refuses a bare scheme with nothing behind
// it.
bool is_https(std::string_view url) {
  return url.size() > 8 && url.substr(0, 8) == "https://";
}

std::string status_text(long status) {
  auto reason = http_reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// Only the version, the address and the signature are required; notes and date stay empty when
// absent or not strings. The version is taken as it stands here and is first parsed when
// check_for_update compares it.
std::expected<Release, std::string> parse_manifest(std::string_view body) {
  const std::string unreadable = "The update manifest cannot be read.";
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next line
  // has to test before any lookup.
  Json manifest = Json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return std::unexpected(unreadable);
  auto text = [](const Json& object, const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Release release;
  auto version = text(manifest, "version");
  if (!version) return std::unexpected(unreadable);
  release.version = *version;
  release.notes = text(manifest, "notes");
  release.date = text(manifest, "pub_date");
  // A manifest lists one package per platform; a manifest for one platform may name it at the top.
  const Json* entry = &manifest;
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    // Once "platforms" exists, an address at the top level is no longer considered. A "platforms"
    // value that is not an object ends in the same refusal as a missing entry.
    auto it = platforms->is_object() ? platforms->find(std::string(kPlatform)) : platforms->end();
    if (it == platforms->end() || !it->is_object()) {
      return std::unexpected(
          fmt::format("The update manifest has no package for this platform ({}).", kPlatform));
    }
    entry = &*it;
  }
  auto url = text(*entry, "url");
  auto signature = text(*entry, "signature");
  if (!url || !signature) return std::unexpected(unreadable);
  release.url = *url;
  release.signature = *signature;
  return release;
}

HttpRequest request_for(const UpdaterSettings& settings, std::string url, const Headers& headers) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = headers;
  request.ca_file = settings.ca_file;
  return request;
}

// A folder beside the installation (on its file system, so the swap is a rename), removed with
// whatever it holds when the install ends, successfully or not.
class Staging {
 public:
  // For an installation folder named "app" this creates ".app-update-" plus a fresh uuid in the
  // same parent. mkdir fails if the name is taken, so the folder removed later is one that was
  // created here. Mode 0700 keeps other users out of it while the package is being checked.
  static std::expected<Staging, std::string> beside(const fs::path& installation) {
    fs::path path = installation.parent_path() /
                    fmt::format(".{}-update-{}", installation.filename().string(), uuid_v4());
    if (::mkdir(path.c_str(), 0700) != 0) {
      return std::unexpected(
          fmt::format("Cannot prepare the update beside the installation: {}", std::strerror(errno)));
    }
    return Staging(std::move(path));
  }
  // Emptying the source path is what keeps the moved-from object's destructor from deleting the
  // folder that the new object now owns.
  Staging(Staging&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) log::warn(kTarget, "cannot remove the update's staging folder: {}", ec.message());
  }
  const fs::path& path() const { return path_; }

 private:
  // Private, so that a path comes under the destructor's remove_all only through beside, after its
  // mkdir succeeded.
  explicit Staging(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Downloads the package into `into` (through its `.part` name) and checks its signature before
// it takes that name: the signed trusted comment, or the sentence that says what failed.
std::expected<std::string, std::string> download_package(const UpdaterSettings& settings,
                                                         const Release& release,
                                                         const PublicKey& key, const fs::path& into) {
  if (!is_https(release.url)) {
    return std::unexpected(std::string("The update package's address must use HTTPS."));
  }
  // Filled by the verify callback while download_verified runs, and meaningful only when that call
  // succeeds. The callback captures locals by reference, so it must not outlive this function.
  std::string signed_comment;
  VerifiedDownload download;
  download.request.url = release.url;
  download.request.destination = into;
  download.request.stop = settings.stop;
  download.request.ca_file = settings.ca_file;
  download.request.max_bytes = kMaxPackageBytes;
  download.request.mode = 0600;
  download.partial = PartialFile::Restart;
  download.retry = false;
  download.keep_partial = false;
  // The exact file that was downloaded is what the key must have signed.
  download.verify = [&](const fs::path& package) -> std::expected<void, std::string> {
    auto comment = verify_file(package, release.signature, key);
    if (!comment) return std::unexpected(comment.error());
    signed_comment = std::move(*comment);
    return {};
  };
  DownloadTuning tuning;
  tuning.connect_timeout = settings.connect_timeout;
  tuning.idle_timeout = settings.idle_timeout;
  auto got = download_verified(download, tuning);
  if (got) return signed_comment;
  // The detail of a failed verify step is passed on unchanged, because verify_file already words
  // its errors for the user.
  if (got.error().step == VerifiedDownloadError::Step::Verify) {
    return std::unexpected(got.error().detail);
  }
  if (got.error().step == VerifiedDownloadError::Step::Place) {
    return std::unexpected(fmt::format("Cannot store the update: {}", got.error().detail));
  }
  const DownloadFailure& failure = got.error().transfer;
  using Kind = DownloadFailure::Kind;
  switch (failure.kind) {
    case Kind::HttpStatus:
      return std::unexpected(fmt::format("The update server answered HTTP {} for the package.",
                                         status_text(failure.status)));
    case Kind::Open:
    case Kind::Write:
    case Kind::Flush:
      return std::unexpected(fmt::format("Cannot store the update: {}", failure.detail));
    case Kind::TooLarge:
      return std::unexpected(
          std::string("The update package is larger than any release could be."));
    // These kinds share one general sentence for the user; the technical detail goes to the log
    // only.
    case Kind::NoAnswer:
    case Kind::Stream:
    case Kind::Stopped:
      break;
  }
  log::warn(kTarget, "update download failed: {}", failure.detail);
  return std::unexpected(std::string("The update could not be downloaded."));
}

// Unpacks the package into the new, empty folder `tree`. Only folders and regular files are
// accepted: a link, a device or a path that leaves the folder refuses the whole package, since
// the result becomes the program that runs next.
std::expected<void, std::string> unpack(const fs::path& package, const fs::path& tree) {
  // The mode is 0755, unlike the staging folder's 0700, because this folder itself takes the
  // installation's place in the swap.
  if (::mkdir(tree.c_str(), 0755) != 0) {
    return std::unexpected(fmt::format("Cannot unpack the update: {}", std::strerror(errno)));
  }
  auto done = extract_archive(package, tree);
  if (done) return {};
  const ExtractFailure& failure = done.error();
  switch (failure.kind) {
    case ExtractFailure::Kind::Read:
      log::warn(kTarget, "update package: {}", failure.detail);
      return std::unexpected(std::string("Cannot open the update package."));
    // The entry's name is logged but left out of the answer, which says only that the package was
    // refused.
    case ExtractFailure::Kind::UnsafeName:
    case ExtractFailure::Kind::NotPlain:
      log::warn(kTarget, "update package refused: entry {}",
                failure.entry.empty() ? "(unnamed)" : failure.entry);
      return std::unexpected(
          std::string("The update package holds an entry that is not allowed."));
    case ExtractFailure::Kind::Write:
      break;
  }
  return std::unexpected(fmt::format("Cannot unpack the update: {}", failure.detail));
}

// symlink_status does not follow links, so neither a linked folder nor a linked marker counts. An
// error while looking also gives false. It is used for the current installation and for the
// unpacked tree alike.
bool is_marked_installation(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(folder, ec)) &&
         fs::is_regular_file(fs::symlink_status(folder / kInstallationMarker, ec));
}

// Null means no extra headers and gives an empty list, while nullopt means the argument was
// refused. One value that is not a string refuses the whole set.
std::optional<Headers> headers_arg(const Json& value) {
  Headers headers;
  if (value.is_null()) return headers;
  if (!value.is_object()) return std::nullopt;
  for (const auto& [name, text] : value.items()) {
    if (!text.is_string()) return std::nullopt;
    const std::string v = text.get<std::string>();
    // A line break would start a header of its own.
    if (name.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return std::nullopt;
    headers.emplace_back(name, v);
  }
  return headers;
}

// The result may point at the caller's fallback, so the fallback has to stay in scope for as long
// as the state is used. Both commands declare it as a local just before the call.
UpdaterState* updater_state(CallContext& call, UpdaterState& fallback) {
  UpdaterState* state = call.app().state().get<UpdaterState>();
  return state != nullptr ? state : &fallback;
}

// Has three outcomes: an error sentence, null when nothing newer is on offer, or an object
// describing the release.
CommandResult check_command(CallContext& call) {
  TESS_TRY(raw, call.optional<Json>("headers"));
  auto headers = headers_arg(raw.value_or(Json(nullptr)));
  if (!headers) {
    return std::unexpected(std::string("The update check's headers must be texts."));
  }
  UpdaterState fallback = current_updater_state();
  const UpdaterState& state = *updater_state(call, fallback);
  // Tested here because check_for_update answers an empty endpoint with "no release", which the
  // page could not tell from being up to date.
  if (state.settings.endpoint.empty()) return std::unexpected(std::string(kUpdatesOff));
  auto found = check_for_update(state.settings, kAppVersion, *headers);
  if (!found) return std::unexpected(found.error());
  if (!*found) return Json(nullptr);
  const Release& release = **found;
  Json answer = Json::object();
  answer["available"] = true;
  answer["version"] = release.version;
  answer["currentVersion"] = std::string(kAppVersion);
  // Date and body are present in the answer even when the manifest lacks them, as null, so the
  // object keeps one shape.
  answer["date"] = release.date ? Json(*release.date) : Json(nullptr);
  answer["body"] = release.notes ? Json(*release.notes) : Json(nullptr);
  return answer;
}

CommandResult install_command(CallContext& call) {
  TESS_TRY(version, call.required<std::string>("version"));
  UpdaterState fallback = current_updater_state();
  const UpdaterState& state = *updater_state(call, fallback);
  // A copy, since the shared state is const and the stop token belongs to this call alone. Through
  // the settings the token reaches both the manifest request and the package download.
  UpdaterSettings settings = state.settings;
  settings.stop = call.stop();
  // A copy without the installer's marker is refused by install_update, after the package's
  // signature was checked, so a bad package is reported as such wherever it is run.
  TESS_CHECK(install_update(settings, kAppVersion, version,
                            state.installation.value_or(state.executable.parent_path())));
  return Json(nullptr);
}

}  // namespace

std::expected<int, std::string> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) {
    return std::unexpected(fmt::format("\"{}\" is not a version number.", !va ? a : b));
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  }
  // A pre-release comes before its release.
  if (va->pre.empty() || vb->pre.empty()) {
    return va->pre.empty() == vb->pre.empty() ? 0 : va->pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    if (int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list is the later version: "1.0.0-rc" comes
  // before "1.0.0-rc.1".
  return va->pre.size() == vb->pre.size() ? 0 : va->pre.size() < vb->pre.size() ? -1 : 1;
}

// An empty optional means that the server answered 204; any other status but 200 is an error. The
// release is returned whatever its version, and comparing it is left to check_for_update.
std::expected<std::optional<Release>, std::string> fetch_release(const UpdaterSettings& settings,
                                                                 const Headers& headers) {
  if (!is_https(settings.endpoint)) {
    return std::unexpected(std::string("The update address must use HTTPS."));
  }
  std::string body;
  long answered = 0;
  HttpStreamOptions options;
  options.total_timeout = settings.manifest_timeout;
  options.connect_timeout = settings.connect_timeout;
  options.stop = settings.stop;
  HttpStreamHandlers handlers;
  handlers.on_response = [&answered](long status, std::int64_t) {
    answered = status;
    return true;
  };
  handlers.on_data = [&body](std::string_view piece) {
    body.append(piece);
    // The piece is appended before the test, so the body may pass the limit by one piece before
    // the handler returns false.
    return body.size() <= kMaxManifestBytes;
  };
  auto status = http_stream(request_for(settings, settings.endpoint, headers), options, handlers);
  if (!status) {
    log::warn(kTarget, "update check failed: {}", status.error().text);
    if (status.error().kind == HttpError::Kind::Stopped) {
      return std::unexpected(std::string("The update manifest cannot be read."));
    }
    return std::unexpected(std::string("The update server cannot be reached."));
  }
  if (*status == 204) return std::nullopt;  // the server's way of saying nothing is newer
  if (*status != 200) {
    return std::unexpected(fmt::format("The update server answered HTTP {}.", status_text(*status)));
  }
  auto release = parse_manifest(body);
  if (!release) return std::unexpected(release.error());
  return std::optional<Release>(std::move(*release));
}

// An empty optional covers three cases: updates are not configured, the server has nothing, or its
// version is not later than the running one.
std::expected<std::optional<Release>, std::string> check_for_update(
    const UpdaterSettings& settings, std::string_view running, const Headers& headers) {
  if (settings.endpoint.empty()) return std::nullopt;
  // Without a key nothing that was found could be trusted, so nothing is asked for.
  if (auto key = parse_public_key(settings.public_key); !key) return std::unexpected(key.error());
  auto release = fetch_release(settings, headers);
  if (!release || !*release) return release;
  auto order = compare_versions((*release)->version, running);
  if (!order) return std::unexpected(order.error());
  // An equal version is dropped as well as an older one, so a manifest that names an earlier
  // release never leads to a downgrade.
  if (*order <= 0) return std::nullopt;
  return release;
}

// Looks in the program's own folder first and then one level up, so both "app/program" and
// "app/bin/program" lead to "app". The nearer folder wins if both carry the marker.
std::optional<fs::path> find_installation(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  for (const fs::path& candidate : {folder, folder.parent_path()}) {
    if (!candidate.empty() && is_marked_installation(candidate)) return candidate;
  }
  return std::nullopt;
}

// On success target holds the new tree and replacement holds the old one, whichever way was taken.
// The exchange is preferred because it is one atomic step, while the two renames leave a moment in
// which target does not exist. Both folders must be on one file system.
std::expected<void, std::string> swap_folders(const fs::path& replacement, const fs::path& target,
                                              bool allow_exchange) {
  if (allow_exchange &&
      ::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    return {};
  }
  // These three errors mean that the kernel or the file system does not offer the exchange, so the
  // renames are tried instead. Any other error would concern the folders themselves and ends the
  // swap with nothing moved.
  if (allow_exchange && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    return std::unexpected(fmt::format("Cannot put the update in place: {}", std::strerror(errno)));
  }
  // No exchange here: two renames, with the old folder put back when the second fails.
  const fs::path aside = replacement.parent_path() / (replacement.filename().string() + ".previous");
  if (::rename(target.c_str(), aside.c_str()) != 0) {
    return std::unexpected(fmt::format("Cannot put the update in place: {}", std::strerror(errno)));
  }
  if (::rename(replacement.c_str(), target.c_str()) != 0) {
    // Kept because the rename that puts the old folder back, and the logging, may overwrite errno;
    // the user should be told why the swap itself failed.
    const int err = errno;
    if (::rename(aside.c_str(), target.c_str()) != 0) {
      log::error(kTarget, "the installation was moved aside and could not be put back: {}",
                 std::strerror(errno));
    }
    return std::unexpected(fmt::format("Cannot put the update in place: {}", std::strerror(err)));
  }
  // Gives the old folder the name it would have after an exchange. A failure here is only logged,
  // since the new version is already in place.
  if (::rename(aside.c_str(), replacement.c_str()) != 0) {
    log::warn(kTarget, "the former installation stays beside it: {}", std::strerror(errno));
  }
  return {};
}

namespace {

// The last part of the package's address, without its query: the name the signer signed.
std::string package_file_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Every program of the installation (a regular file anyone may run) has its counterpart in the
// new tree: an update that drops one would leave the installation unable to run it.
std::expected<void, std::string> check_keeps_programs(const fs::path& installation,
                                                      const fs::path& tree) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(installation, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(status)) continue;
    if ((status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                 fs::perms::others_exec)) == fs::perms::none) {
      continue;
    }
    const fs::path relative = it->path().lexically_relative(installation);
    // A separate error code, so that a file missing from the new tree does not look like a failure
    // to read the installation, which would end the loop.
    std::error_code missing;
    if (!fs::is_regular_file(fs::symlink_status(tree / relative, missing))) {
      return std::unexpected(fmt::format(
          "The update package lacks {}, which this installation has; it was not installed.",
          relative.string()));
    }
  }
  if (ec) return std::unexpected(fmt::format("Cannot read the installation: {}", ec.message()));
  return {};
}

}  // namespace

// Ties the signature to this offer: a valid signature alone shows only that the key signed the
// package, not that it is the version, platform and file announced. A comment such as
// "version:1.4.0 platform:linux-x86_64 file:app.tar" must match on all three, while other words
// are ignored.
std::expected<void, std::string> check_signed_offer(std::string_view trusted_comment,
                                                    std::string_view version,
                                                    std::string_view platform,
                                                    std::string_view file_name) {
  std::optional<std::string_view> signed_version, signed_platform, signed_file;
  for (std::string_view word : blank_separated_words(trusted_comment)) {
    for (auto [prefix, slot] : {std::pair{std::string_view("version:"), &signed_version},
                                std::pair{std::string_view("platform:"), &signed_platform},
                                std::pair{std::string_view("file:"), &signed_file}}) {
      // A field given twice is no answer at all.
      if (word.starts_with(prefix)) {
        *slot = slot->has_value() ? std::string_view() : word.substr(prefix.size());
      }
    }
  }
  // A field that is absent stays nullopt and so differs from every text. The empty file name needs
  // its own test, because a "file:" field given twice becomes empty and would otherwise equal it.
  if (signed_version != version || signed_platform != platform || signed_file != file_name ||
      file_name.empty()) {
    return std::unexpected(std::string(kSignatureNotForOffer));
  }
  return {};
}

// The version is the one the page was shown, and the install goes ahead only if the manifest still
// offers exactly that one. Each step returns at its first failure.
std::expected<void, std::string> install_update(const UpdaterSettings& settings,
                                               std::string_view running, std::string_view version,
                                               const fs::path& installation) {
  auto key = parse_public_key(settings.public_key);
  if (!key) return std::unexpected(key.error());
  // The offer is checked again: the manifest may have changed since the page was told of it.
  auto current = check_for_update(settings, running, {});
  if (!current) return std::unexpected(current.error());
  if (!*current) {
    return std::unexpected(
        fmt::format("There is no version newer than {} to install.", running));
  }
  const Release& release = **current;
  if (release.version != version) {
    return std::unexpected(fmt::format(
        "The update on offer is now version {}; check for updates again.", release.version));
  }
  // Held until the function returns, so its destructor clears up on the early returns too. After a
  // successful swap the former installation lies in this folder under "tree" and is removed with
  // it.
  auto staging = Staging::beside(installation);
  if (!staging) return std::unexpected(staging.error());
  const fs::path package = staging->path() / "package";
  // The signature is checked before any of the package is unpacked.
  auto signed_comment = download_package(settings, release, *key, package);
  if (!signed_comment) return std::unexpected(signed_comment.error());
  TESS_CHECK(check_signed_offer(*signed_comment, release.version, kPlatform,
                                package_file_name(release.url)));
  if (!is_marked_installation(installation)) {
    return std::unexpected(std::string(
        "This copy of Tessarine was not set up by its installer, so it cannot update itself."));
  }
  const fs::path tree = staging->path() / "tree";
  TESS_CHECK(unpack(package, tree));
  // The marker must be at the top of the package. Without this test a package with one extra outer
  // folder would be swapped in, and find_installation would no longer recognise the result.
  if (!is_marked_installation(tree)) {
    return std::unexpected(std::string("The update package is not a Tessarine installation."));
  }
  TESS_CHECK(check_keeps_programs(installation, tree));
  TESS_CHECK(swap_folders(tree, installation));
  log::info(kTarget, "installed version {} over {}", release.version, running);
  return {};
}

// Rebuilds the program's path below the installation, where the new version lies after a swap.
// Without an installation, or when no relative path can be formed, the recorded path is used as it
// is.
fs::path UpdaterState::relaunch_executable() const {
  if (!installation) return executable;
  std::error_code ec;
  fs::path relative = fs::relative(executable, *installation, ec);
  if (ec || relative.empty()) return executable;
  return *installation / relative;
}

// On Linux /proc/self/exe follows the running file when its folder is renamed. A state that serves
// a relaunch therefore has to be taken before the swap; afterwards the link would lead to the
// former installation.
UpdaterState current_updater_state() {
  UpdaterState state;
  state.settings = configured_settings();
  std::error_code ec;
  state.executable = fs::read_symlink("/proc/self/exe", ec);
  // A link that cannot be read leaves both the executable and the installation empty instead of
  // failing.
  if (!ec) state.installation = find_installation(state.executable);
  return state;
}

// The argument names and result types listed here must match what the handlers read and return:
// the check gives an object or null, the install only null.
std::vector<CommandSpec> updater_commands() {
  return {
      {"shell_update_check", Mode::Async, check_command, Lane::Independent,
          {{"headers", "Record<string, string>"}}, "AvailableUpdate | null"},
      {"shell_update_download_and_install", Mode::Async, install_command, Lane::Background,
          {{"version", "string"}}, "null"},
  };
}

}  // namespace tess::updater
