// Recordings at rest: the encrypted audio file in its two versions, read back in memory, and
// the loaders that turn a recording into sample buffers for transcription.
//
// Encrypted file layout: the 8 bytes "TESS_AUD", a fresh 12-byte nonce, then the AES-256-GCM
// ciphertext of the whole plain file followed by its 16-byte tag (no associated data), so the
// file is always 36 bytes longer than the plain file.
//
// The sealed stream, the version written while a recording runs so that no plain byte ever
// reaches the disk: the 8 bytes "TESS_AU2", a fresh 12-byte nonce, then chunks. A chunk is its
// plain length (4 bytes, little-endian), a flags byte (1: the final chunk), the ciphertext and
// its 16-byte tag. Chunk i is sealed on its own with AES-256-GCM under the file's nonce whose
// last 8 bytes are XORed with i (big-endian), and with the 20 header bytes, i (8 bytes,
// little-endian), the length and the flags as associated data: a chunk that is changed, moved,
// dropped, or a file cut or extended, is seen by the reader, which keeps the chunks before it.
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

#include "audio_io/audio_io.hpp"

namespace tess {

inline constexpr std::string_view kEncryptedAudioMagic = "TESS_AUD";
inline constexpr std::size_t kEncryptedAudioOverhead = 8 + 12 + 16;
inline constexpr std::string_view kSealedAudioMagic = "TESS_AU2";

// The 32-byte data key (the same key that unlocks the database).
using AudioKey = std::array<std::uint8_t, 32>;
using AudioKeyView = std::span<const std::uint8_t, 32>;

// True exactly when the file can be read and begins with either magic. Never fails.
bool is_encrypted_audio_file(const std::filesystem::path& path);

// A new sealed stream at `path` (created or emptied, mode 0600), its header already written.
// Each flush seals what was written since the last one as a chunk and writes it out; a chunk
// grows no larger than about a megabyte. finish() seals the rest as the final chunk and syncs.
// A stream dropped without finish() is a file cut off after its last chunk.
std::expected<std::unique_ptr<ByteSink>, std::string> create_sealed_audio_stream(
    const std::filesystem::path& path, AudioKeyView key);
// A SinkOpener that opens sealed streams under `key`.
SinkOpener sealed_audio_sinks(AudioKeyView key);

// What an encrypted file holds of what was written.
struct AudioIntegrity {
  bool complete = true;                // as its writer finished it
  std::uint64_t chunks = 0;            // chunks that authenticated (sealed streams)
  std::uint64_t unreadable_bytes = 0;  // bytes behind the last good chunk, not read
  std::string problem;                 // what is wrong, when not complete
};

// An encrypted recording opened for reading: `plain` decrypts on demand, into memory only.
// A sealed stream reads up to its last chunk that authenticates, and `integrity` says what
// was lost behind it; a file of the first version authenticates whole or is refused.
struct EncryptedAudio {
  std::unique_ptr<ByteSource> plain;
  AudioIntegrity integrity;
};
// "Read error: {}", "Encrypted file is too short to be valid", or "Audio decryption failed —
// file may be corrupt or key mismatch" when nothing at all authenticates.
std::expected<EncryptedAudio, std::string> open_encrypted_audio(const std::filesystem::path& path,
                                                                AudioKeyView key);

// The whole plain content of an encrypted file, in memory (what open_encrypted_audio reads).
std::expected<std::vector<std::uint8_t>, std::string> decrypt_audio_bytes(
    const std::filesystem::path& path, AudioKeyView key);

// Makes the recording at `path` whole and encrypted at rest: a plain file is encrypted, a
// sealed stream that a crash cut off is cut back to its last chunk that authenticates and
// closed with a final chunk. What the file holds afterwards, measured before the repair.
std::expected<AudioIntegrity, std::string> complete_encrypted_audio_file(
    const std::filesystem::path& path, AudioKeyView key);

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

// encrypt_audio_stream into a sealed stream (chunks of about a megabyte) instead of the
// whole-file form, so that the file is read back one chunk at a time however long it is.
std::expected<std::uint64_t, std::string> seal_audio_stream(int plain_fd,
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

// The folder inside the system temporary folder where earlier versions of the application
// wrote decrypted copies of recordings. Nothing is written there any more.
std::filesystem::path decrypted_copy_folder();

// Deletes the decrypted copies that an earlier version left behind (a crash between decryption
// and deletion); meant for start-up. A folder of that name that is not a directory owned by
// this user is refused. Returns how many were deleted.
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

// A recording as one mono lane at its own rate. An encrypted file is decrypted in memory with
// the key of the app-data folder two levels above it (recordings lie in `recordings` inside
// it); the key is asked for only when the file is encrypted. A sealed stream cut off or damaged
// is read up to its last good chunk, with a warning. Channels are averaged frame by frame.
std::expected<MonoRecording, std::string> load_recording_mono(const std::filesystem::path& path,
                                                              const AudioKeyLoader& load_key);

// A two-channel recording as its microphone (left) and far-end (right) lanes.
std::expected<SplitRecording, std::string> load_split_recording(const std::filesystem::path& path,
                                                                const AudioKeyLoader& load_key);

// The whole buffer brought to 16000 Hz through a band-limiting resampler, so sound above 8 kHz
// does not fold into the speech band (a copy at 16000 Hz). A rate of 0 has no meaning and is
// refused.
std::expected<std::vector<float>, std::string> resample_to_16k(std::span<const float> samples,
                                                               std::uint32_t sample_rate);

// load_split_recording with both lanes brought to 16000 Hz, the rate of every whole-recording
// consumer of a split file.
std::expected<SplitRecording, std::string> load_split_recording_16k(
    const std::filesystem::path& path, const AudioKeyLoader& load_key);

}  // namespace tess
