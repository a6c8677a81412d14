// What the two encrypted audio formats (the whole-file one and the sealed stream) and the
// start-up sweeps of their leftovers share; private to the recording module.
#pragma once

#include <openssl/evp.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recording/recording.hpp"

namespace tess::audio_file_detail {

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Marks the temporary file of an encryption in progress: "." + final name + marker + random.
constexpr std::string_view kEncryptingMarker = ".encrypting-";
constexpr std::string_view kAuthenticationFailed =
    "Audio decryption failed — file may be corrupt or key mismatch";

std::string openssl_error_text();

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// Runs `in` through an initialised cipher into `out` (same length). False on refusal.
bool cipher_update(EVP_CIPHER_CTX* ctx, bool encrypting, std::span<const std::uint8_t> in,
                   std::uint8_t* out);

// Reads up to `room` bytes at `offset`, resuming after interruptions; the count, or -1 with
// errno set.
ssize_t read_at(int fd, std::uint8_t* into, std::size_t room, std::uint64_t offset);

using PieceTaker = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;
// Hands everything `plain_fd` holds, from its first byte, to `take(piece)` one piece of
// `buffer` at a time; the number of bytes, or the first failure (reading, or `take`'s). The
// buffer is wiped afterwards: it held plain audio.
std::expected<std::uint64_t, std::string> each_piece(int plain_fd,
                                                     std::vector<std::uint8_t>& buffer,
                                                     const PieceTaker& take);

using FileWriter = std::function<std::expected<std::uint64_t, std::string>(int out_fd)>;
// Runs `write(out_fd)` into a new private file beside `dest` and gives it the name `dest` only
// once it is whole and on disk. What `write` answers, or the first failure.
std::expected<std::uint64_t, std::string> write_beside(const std::filesystem::path& dest,
                                                       const FileWriter& write);

// The plain content of a first-version file at `path`, authenticated whole and held in memory;
// "Read error: {}", "Encrypted file is too short to be valid", or the authentication failure.
std::expected<EncryptedAudio, std::string> open_whole_file_audio(const std::filesystem::path& path,
                                                                 AudioKeyView key);

}  // namespace tess::audio_file_detail
