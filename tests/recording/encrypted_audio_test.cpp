/*
 * Checks that a recording encrypted in place reads back only with its key, and that neither step
 * leaves stray files on disk. A sealed file runs magic (8 bytes), nonce (12), ciphertext, tag
 * (16), so it is 36 bytes longer than the plain one, and the offsets used below follow from that.
 * Typically a test writes a file into the fixture's scratch folder, seals it with
 * encrypt_audio_file, and reads it through decrypt_audio_bytes or open_encrypted_audio. Folder
 * entry counts catch leftovers, so a file added to a test changes the counts after it. The last
 * test covers sweeping old decrypted copies.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <thread>

#include "recording/private_temp.hpp"
#include "recording/recording.hpp"
#include "support/audio_fixtures.hpp"
#include "support/encrypted_audio.hpp"

namespace tess {
namespace {

using testing::read_bytes;
using testing::kAuthError;
using testing::key_of;
using testing::ScratchDir;
using testing::write_bytes;

namespace fs = std::filesystem;


// lstat reports a symbolic link's own mode, not its target's. The mask keeps the setuid, setgid
// and sticky bits too, so a stray one fails the comparison. When lstat fails, the failure is
// recorded and the zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Counts direct children only, subfolders included as one each; a folder that does not exist
// counts as 0 instead of throwing.
std::size_t entries_in(const fs::path& folder) {
  if (!fs::exists(folder)) return 0;
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class EncryptedAudio : public testing::PrivateTempTest {
 protected:
  // A plain "recording" of `size` varied bytes.
  fs::path plain_file(const std::string& name, std::size_t size) {
    std::string bytes(size, '\0');
    // 31 and 251 share no factor, so the pattern runs through 251 different values before it
    // repeats: 7, 38, 69 and so on. A slice of it is distinctive enough to search for in the
    // sealed bytes.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) % 251);
    write_bytes(dir_ / name, bytes);
    return dir_ / name;
  }

  const AudioKey key_ = key_of(1);
};

TEST_F(EncryptedAudio, RoundTripsInMemoryWithoutWritingACopy) {
  const auto path = plain_file("rec.m4a", 5000);
  const std::string plain = read_bytes(path);
  ASSERT_TRUE(encrypt_audio_file(path, key_).has_value());

  const std::string sealed = read_bytes(path);
  // 5000 plain bytes become 5036: 20 of header in front and a 16-byte tag behind.
  ASSERT_EQ(sealed.size(), plain.size() + 36);
  EXPECT_EQ(sealed.substr(0, 8), "TESS_AUD");
  // Any 64-byte run of the plain data showing up here would mean that part was stored unencrypted.
  EXPECT_EQ(sealed.find(plain.substr(100, 64)), std::string::npos);
  EXPECT_TRUE(is_encrypted_audio_file(path));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(entries_in(dir_.path()), 2u) << "only the recording and tmp/";

  auto opened = decrypt_audio_bytes(path, key_);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
  EXPECT_EQ(read_bytes(path), sealed) << "decryption leaves the recording as it is";
  EXPECT_FALSE(fs::exists(decrypted_copy_folder()));
  EXPECT_EQ(entries_in(dir_.path()), 2u) << "nothing was written beside the recording";

  // A second encryption is a no-op; a fresh encryption of the same plain bytes uses a new nonce.
  ASSERT_TRUE(encrypt_audio_file(path, key_).has_value());
  EXPECT_EQ(read_bytes(path), sealed);
  const auto again = plain_file("again.m4a", 5000);
  ASSERT_TRUE(encrypt_audio_file(again, key_).has_value());
  // Bytes 8 to 19 are the nonce. With the same key and the same plain bytes, only a new nonce can
  // make the ciphertext from byte 20 on differ.
  EXPECT_NE(read_bytes(again).substr(8, 12), sealed.substr(8, 12));
  EXPECT_NE(read_bytes(again).substr(20), sealed.substr(20));
  auto other = decrypt_audio_bytes(again, key_);
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(std::string(other->begin(), other->end()), plain);
}

TEST_F(EncryptedAudio, EmptyFileBecomesThirtySixBytesAndDecryptsToNothing) {
  const auto path = plain_file("empty.wav", 0);
  ASSERT_TRUE(encrypt_audio_file(path, key_).has_value());
  // No ciphertext at all: 8 + 12 + 16. This is the smallest valid file, and the short cases in the
  // next test sit just below it.
  EXPECT_EQ(fs::file_size(path), 36u);
  auto plain = decrypt_audio_bytes(path, key_);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_TRUE(plain->empty());
}

TEST_F(EncryptedAudio, RefusesWhatDoesNotAuthenticate) {
  const auto path = plain_file("rec.m4a", 300);
  ASSERT_TRUE(encrypt_audio_file(path, key_).has_value());
  const std::string sealed = read_bytes(path);

  struct Case {
    const char* name;
    std::string bytes;
    AudioKey key;
    std::string error;
  };
  // Returns a copy with one bit changed at the given offset; the sealed original stays intact for
  // the other cases.
  auto flipped = [&](std::size_t at) {
    std::string b = sealed;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  // The sealed file is 336 bytes: nonce from 8, ciphertext from 20, tag from 320. Offset 170 is
  // therefore ciphertext and the last byte is tag. The cut file still has 326 bytes, enough to
  // pass the length check, so it fails on authentication. Magic and 27 bytes make 35, one short of
  // the minimum, and get the other error.
  const Case cases[] = {
      {"wrong key", sealed, key_of(2), std::string(kAuthError)},
      {"flipped nonce byte", flipped(8), key_, std::string(kAuthError)},
      {"flipped ciphertext byte", flipped(20 + 150), key_, std::string(kAuthError)},
      {"flipped tag byte", flipped(sealed.size() - 1), key_, std::string(kAuthError)},
      {"cut off", sealed.substr(0, sealed.size() - 10), key_, std::string(kAuthError)},
      {"plain file that begins with the magic", "TESS_AUD" + std::string(100, 'x'), key_,
       std::string(kAuthError)},
      {"magic and 27 bytes", "TESS_AUD" + std::string(27, 'x'), key_,
       "Encrypted file is too short to be valid"},
      {"magic alone", "TESS_AUD", key_, "Encrypted file is too short to be valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir_ / "case.m4a", c.bytes);
    auto plain = decrypt_audio_bytes(dir_ / "case.m4a", c.key);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error(), c.error);
  }

  // The plain file with the magic is taken for encrypted, so encryption leaves it alone.
  const std::string lookalike = "TESS_AUD" + std::string(100, 'x');
  write_bytes(dir_ / "lookalike.wav", lookalike);
  ASSERT_TRUE(encrypt_audio_file(dir_ / "lookalike.wav", key_).has_value());
  EXPECT_EQ(read_bytes(dir_ / "lookalike.wav"), lookalike);
}

TEST_F(EncryptedAudio, OnlyAFileThatBeginsWithAMagicCountsAsEncrypted) {
  write_bytes(dir_ / "short.wav", "TESS_A");  // fewer than 8 bytes: plain
  write_bytes(dir_ / "plain.wav", "RIFF....WAVE");
  // A second magic, differing in its last character, counts as well. Eight matching bytes are
  // enough here; this test does not ask whether the rest could be decrypted.
  write_bytes(dir_ / "sealed.m4a", "TESS_AU2");
  EXPECT_FALSE(is_encrypted_audio_file(dir_ / "short.wav"));
  EXPECT_FALSE(is_encrypted_audio_file(dir_ / "plain.wav"));
  EXPECT_FALSE(is_encrypted_audio_file(dir_ / "missing.wav"));
  EXPECT_TRUE(is_encrypted_audio_file(dir_ / "sealed.m4a"));
  EXPECT_FALSE(is_encrypted_audio_file(dir_.path()));
  // A pipe without a writer would block a plain open; it is answered at once as not encrypted.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.m4a").c_str(), 0600), 0);
  EXPECT_FALSE(is_encrypted_audio_file(dir_ / "pipe.m4a"));
}

TEST_F(EncryptedAudio, ConcurrentReadersOfOneRecordingEachReadItWhole) {
  const auto path = plain_file("rec.m4a", 20000);
  const std::string plain = read_bytes(path);
  ASSERT_TRUE(encrypt_audio_file(path, key_).has_value());

  constexpr int kReaders = 4;
  // Each of the four threads must arrive or the others wait forever. That is why a reader whose
  // open failed still arrives before it returns.
  std::barrier all_open(kReaders);
  std::vector<std::string> contents(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      auto opened = open_encrypted_audio(path, key_);
      // Every reader holds its source here, so none can disturb another's.
      all_open.arrive_and_wait();
      if (!opened) return;
      // The buffer takes its size from the opened source, and the result is trimmed to what was
      // read, so a short read shows up as a mismatch. Each thread writes only its own element of
      // contents, which is read after the joins, so no lock is needed.
      std::string bytes(static_cast<std::size_t>(opened->plain->size()), '\0');
      auto got = opened->plain->read_at(
          0, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
      if (got) contents[i] = bytes.substr(0, *got);
    });
  }
  for (auto& t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) EXPECT_EQ(contents[i], plain) << i;
  EXPECT_FALSE(fs::exists(decrypted_copy_folder()));
}

TEST_F(EncryptedAudio, InPlaceEncryptionReplacesTheFileWholeOrNotAtAll) {
  const auto path = plain_file("rec.wav", 4096);
  const std::string plain = read_bytes(path);
  // A second name for the plain file's data: the encrypted form arrives as a new file renamed
  // over the old name, never by overwriting the plain data where it lies.
  fs::create_hard_link(path, dir_ / "link.wav");
  ASSERT_TRUE(encrypt_audio_file(path, key_).has_value());
  EXPECT_TRUE(is_encrypted_audio_file(path));
  EXPECT_EQ(read_bytes(dir_ / "link.wav"), plain);
  // Removed so that the entry count further down sees only the two recordings and tmp/.
  fs::remove(dir_ / "link.wav");

  // A write that fails (here: the file-size limit) leaves the plain file and no temporary file.
  const auto big = plain_file("big.wav", 8192);
  const std::string big_plain = read_bytes(big);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Ignored, it lets
  // the write fail with EFBIG, the error text expected below.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. Keeping the hard limit lets the old value be restored without
  // privileges.
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is stored and checked only after the limit and handler are back. Both apply to the
  // whole process, and a failing ASSERT here would return with them still changed.
  auto result = encrypt_audio_file(big, key_);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Write error: File too large");
  EXPECT_EQ(read_bytes(big), big_plain);
  EXPECT_EQ(entries_in(dir_.path()), 3u) << "rec.wav, big.wav and tmp/ only";

  const std::pair<fs::path, std::string> unreadable[] = {
      {dir_ / "missing.wav", "Read error: No such file or directory"},
      {dir_ / "tmp", "Read error: Is a directory"},
  };
  for (const auto& [p, error] : unreadable) {
    auto r = encrypt_audio_file(p, key_);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error(), error);
  }
}

TEST_F(EncryptedAudio, CopiesThatOlderVersionsLeftAreSweptAndTheFolderIsClosed) {
  const fs::path folder = decrypted_copy_folder();

  // Nothing to sweep before the folder exists.
  auto swept = sweep_decrypted_copies();
  ASSERT_TRUE(swept.has_value()) << swept.error();
  EXPECT_EQ(*swept, 0u);

  // A folder of ours that others could enter is closed by the sweep.
  fs::create_directory(folder);
  // Set explicitly because the mode create_directory gives depends on the umask.
  fs::permissions(folder, fs::perms(0755));
  ASSERT_TRUE(sweep_decrypted_copies().has_value());
  EXPECT_EQ(mode_of(folder), 0700u);

  // Copies left by a crash are swept; other files are not.
  write_bytes(folder / "tessarine_dec_old-0011.m4a", "left behind");
  write_bytes(folder / "tessarine_dec_old-2233.wav", "left behind");
  write_bytes(folder / "unrelated.txt", "keep");
  swept = sweep_decrypted_copies();
  ASSERT_TRUE(swept.has_value()) << swept.error();
  EXPECT_EQ(*swept, 2u);
  EXPECT_EQ(entries_in(folder), 1u);
  EXPECT_TRUE(fs::exists(folder / "unrelated.txt"));

  // A link in the folder's place is not followed.
  fs::remove_all(folder);
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", folder);
  // The name matches the pattern that was swept above, so this file would vanish if the sweep went
  // through the link.
  write_bytes(dir_ / "elsewhere" / "tessarine_dec_x-00.m4a", "not ours to remove");
  auto refused = sweep_decrypted_copies();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), folder.string() + ": Not a directory");
  EXPECT_EQ(entries_in(dir_ / "elsewhere"), 1u);
}

}  // namespace
}  // namespace tess
