// Recordings at rest: the encrypted audio file, the private decrypted copies that readers work
// on, and the loaders that turn a recording into sample buffers for transcription.
//
// Encrypted file layout: the 8 bytes "TESS_AUD", a fresh 12-byte nonce, then the AES-256-GCM
// ciphertext of the whole plain file followed by its 16-byte tag (no associated data), so the
// file is always 36 bytes longer than the plain file.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tess {

inline constexpr std::string_view kEncryptedAudioMagic = "TESS_AUD";
inline constexpr std::size_t kEncryptedAudioOverhead = 8 + 12 + 16;

// The 32-byte data key (the same key that unlocks the database).
using AudioKey = std::array<std::uint8_t, 32>;
using AudioKeyView = std::span<const std::uint8_t, 32>;

// True exactly when the file can be read and begins with the magic. Never fails.
bool is_encrypted_audio_file(const std::filesystem::path& path);

// Writes the encrypted form of everything the plain file open at `plain_fd` holds (read from
// its first byte, whatever the descriptor's position) to `dest`. The bytes are encrypted piece
// by piece into a new file beside `dest` (mode 0600, created exclusively, named "." + the
// final name + ".encrypting-" + random), which is synced and then renamed to `dest`, and the
// folder is synced. So `dest` never holds a part of the file, no plain byte is written, and a
// crash leaves at most that temporary file (see sweep_unfinished_encryptions). The number of
// plain bytes encrypted; "Read error: {}", "Encryption failed: {}" or "Write error: {}".
std::expected<std::uint64_t, std::string> encrypt_audio_stream(int plain_fd,
                                                               const std::filesystem::path& dest,
                                                               AudioKeyView key);

// Turns the plain file at `path` into its encrypted form at the same path; an already
// encrypted file is left as it is. Done by encrypt_audio_stream over the file itself, so a
// crash leaves either the plain or the encrypted file, never neither and never a mixture.
std::expected<void, std::string> encrypt_audio_file(const std::filesystem::path& path,
                                                    AudioKeyView key);

// Deletes the temporary files of encryptions that an earlier run did not finish, directly in
// `folder`; meant for start-up, before anything encrypts there. They hold only ciphertext of
// a file that still has its own name, or of nothing that was kept. Returns how many went.
std::expected<std::size_t, std::string> sweep_unfinished_encryptions(
    const std::filesystem::path& folder);

// A plain audio file to read. Either a decrypted copy that belongs to this object alone and is
// deleted when it goes, or the source file itself (when the source was not encrypted), which is
// never deleted.
class PlainAudioFile {
 public:
  PlainAudioFile(std::filesystem::path path, bool is_copy)
      : path_(std::move(path)), is_copy_(is_copy) {}
  PlainAudioFile(PlainAudioFile&& other) noexcept;
  PlainAudioFile& operator=(PlainAudioFile&& other) noexcept;
  PlainAudioFile(const PlainAudioFile&) = delete;
  PlainAudioFile& operator=(const PlainAudioFile&) = delete;
  ~PlainAudioFile();

  const std::filesystem::path& path() const { return path_; }
  bool is_copy() const { return is_copy_; }

 private:
  void remove_copy();
  std::filesystem::path path_;
  bool is_copy_;
};

// A plain version of the recording at `path`: for an encrypted file a new decrypted copy, made
// under a fresh name (created exclusively, mode 0600) in the private folder of
// decrypted_copy_folder(); for any other file (a missing one included) the path itself.
// Nothing is written unless the whole file authenticates.
std::expected<PlainAudioFile, std::string> decrypt_audio_to_temp(const std::filesystem::path& path,
                                                                 AudioKeyView key);

// The folder of this user's decrypted copies inside the system temporary folder. It is
// created with mode 0700 when a copy is made; a folder of that name that is not a directory
// owned by this user is refused.
std::filesystem::path decrypted_copy_folder();

// Deletes the decrypted copies that an earlier run left behind (a crash between decryption and
// deletion); meant for start-up, before any reader runs. Returns how many were deleted.
std::expected<std::size_t, std::string> sweep_decrypted_copies();

// ---- Loaders for transcription ----------------------------------------------------------------

struct MonoRecording {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

struct SplitRecording {
  std::vector<float> mic;       // left channel
  std::vector<float> loopback;  // right channel (far end)
  std::uint32_t sample_rate = 0;
};

// Reads the data key of an app-data folder; an error text when it cannot.
using AudioKeyLoader =
    std::function<std::expected<AudioKey, std::string>(const std::filesystem::path& app_data_dir)>;

// A recording as one mono lane at its own rate. An encrypted file is decrypted with the key of
// the app-data folder two levels above it (recordings lie in `recordings` inside it); the key is
// asked for only when the file is encrypted. Channels are averaged frame by frame.
std::expected<MonoRecording, std::string> load_recording_mono(const std::filesystem::path& path,
                                                              const AudioKeyLoader& load_key);

// A two-channel recording as its microphone (left) and far-end (right) lanes.
std::expected<SplitRecording, std::string> load_split_recording(const std::filesystem::path& path,
                                                                const AudioKeyLoader& load_key);

// Linear interpolation of the whole buffer to 16000 Hz (a copy at 16000 Hz, and at a rate of 0,
// which has no meaning). No low-pass filter is applied before decimation.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t sample_rate);

// load_split_recording with both lanes brought to 16000 Hz, the rate of every whole-recording
// consumer of a split file.
std::expected<SplitRecording, std::string> load_split_recording_16k(
    const std::filesystem::path& path, const AudioKeyLoader& load_key);

}  // namespace tess
