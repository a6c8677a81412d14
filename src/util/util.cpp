/*
 * Gives the rest of the program its text, hex, identifier, time and file helpers. Character
 * counting and cutting step through text by the lossy decoder's lengths, and uuid_v4 chains
 * random_bytes into hex_encode. File helpers return failures as values, either a ready text or a
 * system error code, while random_bytes throws. The descriptor-based ones take errno straight
 * after the failing call, before anything else can overwrite it.
 */
#include "util/util.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "util/fd.hpp"
#include "util/utf8.hpp"

namespace tess {
namespace {

// Byte length of the character at `pos`; a byte that begins no well-formed sequence is one.
std::size_t char_length_at(std::string_view text, std::size_t pos) {
  return decode_utf8_lossy_at(text, pos).len;
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // The lossy length is at least 1, even for a broken byte, so the loop always ends.
  for (std::size_t pos = 0; pos < text.size(); pos += char_length_at(text, pos)) ++count;
  return count;
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  // pos moves by whole characters only, so the cut falls between them; max_chars of 0 gives an
  // empty string.
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) pos += char_length_at(text, pos);
  return std::string(text.substr(0, pos));
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::string, std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::unexpected("hex text has an odd length");
  // Returns -1 for a character that is not a hex digit, which no real digit value can equal.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0)
      return std::unexpected("hex text has a character that is not a hex digit");
    // "4f" gives 4 and 15, joined as 0x4F.
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  // Throws rather than returning a status, so no caller goes on with bytes that were never filled.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("secure random generator failed");
  }
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b);
  // The version and variant bits overwrite random ones: a byte 6 of 0xFF becomes 0x4F, and a byte
  // 8 of 0xFF becomes 0xBF. The remaining 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = hex_encode(b);
  // The cuts at 8, 12, 16 and 20 make groups of 8-4-4-4-12 digits. Byte 6 supplies digits 12 and
  // 13, so the third group begins with "4".
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string utc_timestamp(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // The _r form fills the local tm instead of a buffer shared between threads.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string utc_timestamp() {
  return utc_timestamp(static_cast<std::int64_t>(std::time(nullptr)));
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::ostringstream ss;
  // An empty file sets the fail bit on ss, not on in, so it comes back as an empty string and not
  // as an error.
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return ss.str();
}

namespace {

// Must be called before any other call that may change errno; inside a return statement it runs
// before the local descriptor is closed.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace

std::expected<std::string, std::error_code> read_fd_bytes(int fd, std::size_t max_bytes) {
  std::string content;
  std::array<char, 8192> buffer{};
  while (content.size() < max_bytes) {
    // Caps the last read so the limit is never passed: with max_bytes 10000, a full first read of
    // 8192 leaves 1808 to ask for. A short read simply leads to another round.
    const std::size_t want = std::min(buffer.size(), max_bytes - content.size());
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again. Other errors
      // drop what was read so far.
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return content;
}

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  // Not blocking: a pipe without a writer reads as empty instead of holding the caller forever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  // The largest size stands for no limit, so reading goes on to the end of the file.
  return read_fd_bytes(fd.get(), std::numeric_limits<std::size_t>::max());
}

std::expected<void, std::error_code> write_file_bytes(const std::filesystem::path& path,
                                                      std::string_view bytes) {
  // O_TRUNC empties an existing file at open, before the first new byte is written. The mode 0644
  // applies only to a newly created file and is narrowed by the umask.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(last_error());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (int err = write_all(fd.get(), {data, bytes.size()})) {
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  // Closed explicitly because some file systems report a failed write only at close.
  if (int err = fd.close()) return std::unexpected(std::error_code(err, std::generic_category()));
  return {};
}

std::expected<void, std::error_code> ensure_private_folder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(ec);
  // Mode check and change both go through this descriptor, so they act on the same folder even if
  // the path is renamed meanwhile. O_DIRECTORY makes the open fail on anything that is not a
  // folder.
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(last_error());
  // The mask includes the set-id and sticky bits, so 02700 is also reset to 0700. Parents created
  // above keep the mode the umask gave them.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::string> create_data_folder(const std::filesystem::path& path) {
  std::error_code ec;
  // A folder that already exists is not an error, so repeated calls succeed.
  std::filesystem::create_directories(path, ec);
  if (!ec) return {};
  return std::unexpected(fmt::format(
      "Tessarine could not create a folder it needs in its data folder ({}). Check that the disk "
      "has room and that no file stands where the folder goes, then try again.",
      ec.message()));
}

// "Visit.WAV" gives "wav". A name such as ".hidden" has no extension, since the library counts a
// leading dot as part of the stem. Bytes outside A to Z stay as they are, whatever the locale.
std::string lowercase_extension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

// Only one mark is removed, and text shorter than three bytes cannot match.
void strip_utf8_bom(std::string& text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
}

}  // namespace tess
