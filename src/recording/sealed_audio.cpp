// The sealed stream: a header (magic, nonce) and chunks each sealed on its own, so a
// recording is written as it goes, read one chunk at a time, and a cut-off file keeps every
// chunk before the cut. The reader here tells this format from the first one.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <utility>

#include "recording/encrypted_audio_internal.hpp"
#include "recording/recording.hpp"
#include "util/fd.hpp"
#include "util/util.hpp"

namespace tess {
namespace {

using audio_file_detail::Cipher;
using audio_file_detail::cipher_update;
using audio_file_detail::each_piece;
using audio_file_detail::kAuthenticationFailed;
using audio_file_detail::kNonceBytes;
using audio_file_detail::kTagBytes;
using audio_file_detail::openssl_error_text;
using audio_file_detail::read_at;
using audio_file_detail::write_beside;

// The magic fills the first 8 bytes and the nonce starts at offset 8; chunk_context and
// start_sealed_stream both count on that offset.
constexpr std::size_t kSealedHeaderBytes = 8 + kNonceBytes;
// Four bytes of little-endian plaintext length, then one byte of flags.
constexpr std::size_t kChunkHeadBytes = 4 + 1;
// Bit 0 is the one flag in use; scan_sealed refuses a chunk with any other bit set.
constexpr std::uint8_t kFinalChunk = 1;
// A writer seals before its buffer passes this; a reader takes no chunk above the limit as one.
constexpr std::size_t kChunkTarget = std::size_t{1} << 20;
// The length in a chunk's head is read before anything vouches for it, so this bounds what
// scan_sealed allocates: a head claiming 20 MiB is refused before the buffers grow.
constexpr std::size_t kChunkLimit = std::size_t{16} << 20;

using SealedHeader = std::array<std::uint8_t, kSealedHeaderBytes>;

void put_le(std::uint8_t* p, std::uint64_t v, int bytes) {
  // Lowest byte first, whatever the machine's byte order: the value 0x0102 in 4 bytes becomes 02
  // 01 00 00.
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The nonce and the associated data of chunk `index`.
struct ChunkContext {
  // Derived from the file's nonce and the chunk index, so it need not be stored with each chunk.
  std::array<std::uint8_t, kNonceBytes> nonce{};
  // Laid out as header, 8 bytes of index, 4 of length and 1 of flags. None of it is encrypted, but
  // the tag covers it.
  std::array<std::uint8_t, kSealedHeaderBytes + 8 + kChunkHeadBytes> aad{};
};

ChunkContext chunk_context(const SealedHeader& header, std::uint64_t index, std::uint32_t length,
                           std::uint8_t flags) {
  // Sealing and opening must build the same context byte for byte, so a change here makes existing
  // files unreadable. Because the tag covers header, index, length and flags, a chunk that is
  // moved, taken from another file, given another length or has its final flag altered no longer
  // authenticates.
  ChunkContext c;
  std::copy_n(header.begin() + 8, kNonceBytes, c.nonce.begin());
  for (int i = 0; i < 8; ++i) {
    // The index goes in with its lowest byte at the nonce's end: index 1 flips the lowest bit of
    // the last byte, index 256 that of the byte before it. Different indexes therefore give
    // different nonces within a file.
    c.nonce[kNonceBytes - 1 - static_cast<std::size_t>(i)] ^=
        static_cast<std::uint8_t>((index >> (8 * i)) & 0xFF);
  }
  std::copy(header.begin(), header.end(), c.aad.begin());
  put_le(c.aad.data() + kSealedHeaderBytes, index, 8);
  put_le(c.aad.data() + kSealedHeaderBytes + 8, length, 4);
  c.aad[kSealedHeaderBytes + 12] = flags;
  return c;
}

// One chunk as it lies in the file: head, ciphertext, tag.
std::expected<std::vector<std::uint8_t>, std::string> seal_chunk(
    const SealedHeader& header, AudioKeyView key, std::uint64_t index,
    std::span<const std::uint8_t> plain, std::uint8_t flags) {
  // The head has room for 32 bits. The callers stay far below that: a full pending buffer, at most
  // kChunkTarget bytes, or the empty closing chunk.
  const auto length = static_cast<std::uint32_t>(plain.size());
  const ChunkContext c = chunk_context(header, index, length, flags);
  std::vector<std::uint8_t> out(kChunkHeadBytes + plain.size() + kTagBytes);
  put_le(out.data(), length, 4);
  out[4] = flags;
  Cipher ctx(EVP_CIPHER_CTX_new());
  // OpenSSL wants a place for its count, but GCM output is as long as its input, so the offsets
  // below come from `plain.size()` and this is not read.
  int written = 0;
  // The order is fixed: key and nonce, then the associated data (an update with a null output),
  // then the content, then the final call. The tag can be fetched only after that final call,
  // which itself writes no bytes in GCM mode.
  const bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), c.nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &written, c.aad.data(),
                        static_cast<int>(c.aad.size())) == 1 &&
      cipher_update(ctx.get(), true, plain, out.data() + kChunkHeadBytes) &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kChunkHeadBytes + plain.size(), &written) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + kChunkHeadBytes + plain.size()) == 1;
  if (!ok) return std::unexpected(fmt::format("Encryption failed: {}", openssl_error_text()));
  return out;
}

// Decrypts the chunk whose ciphertext and tag are `sealed` into `plain`; false when it does not
// authenticate as chunk `index` with these flags.
bool open_chunk(const SealedHeader& header, AudioKeyView key, std::uint64_t index,
                std::uint8_t flags, std::span<const std::uint8_t> sealed, std::uint8_t* plain) {
  // `sealed` must hold at least the tag, or this subtraction wraps round. Both callers size it as
  // the chunk length plus kTagBytes, and `plain` must have room for that length.
  const std::size_t length = sealed.size() - kTagBytes;
  const ChunkContext c = chunk_context(header, index, static_cast<std::uint32_t>(length), flags);
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy_n(sealed.begin() + static_cast<std::ptrdiff_t>(length), kTagBytes, tag.begin());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  // Content is decrypted into `plain` before the final call compares the tag, so on false `plain`
  // may hold bytes that did not authenticate and must not be used.
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), c.nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &written, c.aad.data(),
                        static_cast<int>(c.aad.size())) == 1 &&
      cipher_update(ctx.get(), false, sealed.first(length), plain) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain + length, &written) == 1;
  // A failed open leaves entries in this thread's OpenSSL error queue; they would otherwise turn
  // up in the text of a later, unrelated error.
  ERR_clear_error();
  return ok;
}

// Collects plaintext in `pending_` and appends it to the file as sealed chunks of up to
// kChunkTarget bytes. Only finish writes the chunk marked final: a writer destroyed before that
// drops what is pending and leaves a file that scan_sealed reports as incomplete.
class SealedStreamWriter final : public ByteSink {
 public:
  SealedStreamWriter(UniqueFd fd, const SealedHeader& header, AudioKeyView key)
      : fd_(std::move(fd)), header_(header) {
    std::copy(key.begin(), key.end(), key_.begin());
  }
  ~SealedStreamWriter() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  SealedStreamWriter(const SealedStreamWriter&) = delete;
  SealedStreamWriter& operator=(const SealedStreamWriter&) = delete;

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    if (!fd_) return std::unexpected("the sealed stream is already finished");
    while (!bytes.empty()) {
      // Fills the buffer exactly to the target. With 1,048,000 bytes pending and 1,000 coming in,
      // 576 complete a chunk and the other 424 start the next one.
      const std::size_t take = std::min(bytes.size(), kChunkTarget - pending_.size());
      const auto piece = bytes.first(take);
      pending_.insert(pending_.end(), piece.begin(), piece.end());
      bytes = bytes.subspan(take);
      if (pending_.size() >= kChunkTarget) {
        if (auto sealed = seal_pending(0); !sealed) return sealed;
      }
    }
    return {};
  }

  std::expected<void, std::string> flush() override {
    if (!fd_) return std::unexpected("the sealed stream is already finished");
    // An empty buffer writes nothing, so repeated flushes add no empty chunks. Otherwise the chunk
    // goes out short, which the format allows since each carries its own length. This does not
    // sync to disk; finish does.
    if (pending_.empty()) return {};
    return seal_pending(0);
  }

  std::expected<void, std::string> finish() override {
    if (!fd_) return std::unexpected("the sealed stream is already finished");
    // Sealed even when nothing is pending: an empty final chunk is what tells a complete file from
    // one cut exactly between two chunks.
    if (auto sealed = seal_pending(kFinalChunk); !sealed) return sealed;
    // Synced before the close, so that a write the disk refuses is reported here and not lost
    // after a success.
    if (::fsync(fd_.get()) != 0)
      return std::unexpected(fmt::format("Write error: {}", errno_text(errno)));
    if (const int err = fd_.close(); err != 0) {
      return std::unexpected(fmt::format("Write error: {}", errno_text(err)));
    }
    return {};
  }

 private:
  // Seals and appends the buffer as chunk `index_`. Buffer and index change only after the whole
  // chunk is written, which keeps `index_` equal to the number of chunks written in full.
  std::expected<void, std::string> seal_pending(std::uint8_t flags) {
    auto chunk = seal_chunk(header_, key_, index_, pending_, flags);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (const int err = write_all(fd_.get(), *chunk); err != 0) {
      return std::unexpected(fmt::format("Write error: {}", errno_text(err)));
    }
    // Clearing a vector leaves its bytes in memory, so the plaintext is wiped first. The storage
    // is kept for the next chunk.
    OPENSSL_cleanse(pending_.data(), pending_.size());
    pending_.clear();
    ++index_;
    return {};
  }

  UniqueFd fd_;
  SealedHeader header_;
  AudioKey key_{};
  std::uint64_t index_ = 0;
  std::vector<std::uint8_t> pending_;
};

// Where one authenticated chunk lies, in the file and in the plain content.
struct ChunkPlace {
  // Points past the chunk's head, so a reader can fetch ciphertext and tag in one read.
  std::uint64_t file_offset = 0;  // of its ciphertext
  std::uint64_t plain_offset = 0;
  std::uint32_t length = 0;
  std::uint8_t flags = 0;
};

struct ChunkScan {
  SealedHeader header{};
  std::vector<ChunkPlace> chunks;
  // Where complete_encrypted_audio_file cuts an incomplete file.
  std::uint64_t good_end = 0;  // file offset behind the last good chunk
  AudioIntegrity integrity;
};

// Authenticates the chunks of the sealed stream open at `fd` in order and stops at the first
// that does not (or at the final one).
std::expected<ChunkScan, std::string> scan_sealed(int fd, std::uint64_t file_size,
                                                  AudioKeyView key) {
  // A damaged or cut-off tail is not an error: the scan succeeds with the chunks before it and
  // describes the rest in `integrity`. Errors are kept for failed reads, a file shorter than the
  // header, and content of which not even the first chunk authenticates.
  ChunkScan scan;
  if (file_size < kSealedHeaderBytes) {
    return std::unexpected(std::string("Encrypted file is too short to be valid"));
  }
  if (read_at(fd, scan.header.data(), scan.header.size(), 0) !=
      static_cast<ssize_t>(scan.header.size())) {
    return std::unexpected(fmt::format("Read error: {}", errno_text(errno)));
  }
  // Moves on only after a chunk has authenticated, so whenever the loop ends it is the end of the
  // last good chunk.
  std::uint64_t offset = kSealedHeaderBytes;
  std::uint64_t plain_offset = 0;
  std::vector<std::uint8_t> sealed;
  std::vector<std::uint8_t> plain;
  bool final_seen = false;
  std::string problem;
  while (offset < file_size) {
    // The index is not stored in the file; a chunk's place in the order is its index, and the
    // authentication checks it.
    const std::uint64_t index = scan.chunks.size();
    std::array<std::uint8_t, kChunkHeadBytes> head{};
    // Even an empty chunk takes a head and a tag. Passing this check also keeps the subtraction in
    // the later length check from wrapping below zero.
    if (file_size - offset < kChunkHeadBytes + kTagBytes) {
      problem = fmt::format("the file is cut off inside chunk {}", index);
      break;
    }
    if (read_at(fd, head.data(), head.size(), offset) != static_cast<ssize_t>(head.size())) {
      return std::unexpected(fmt::format("Read error: {}", errno_text(errno)));
    }
    const std::uint32_t length = get_le32(head.data());
    const std::uint8_t flags = head[4];
    if (length > kChunkLimit || (flags & ~kFinalChunk) != 0) {
      problem = fmt::format("chunk {} does not authenticate", index);
      break;
    }
    // Compared with the bytes left, not added to the offset, so a large length cannot overflow the
    // sum.
    const std::uint64_t body = std::uint64_t{length} + kTagBytes;
    if (file_size - offset - kChunkHeadBytes < body) {
      problem = fmt::format("the file is cut off inside chunk {}", index);
      break;
    }
    sealed.resize(body);
    plain.resize(length);
    if (read_at(fd, sealed.data(), sealed.size(), offset + kChunkHeadBytes) !=
        static_cast<ssize_t>(sealed.size())) {
      return std::unexpected(fmt::format("Read error: {}", errno_text(errno)));
    }
    if (!open_chunk(scan.header, key, index, flags, sealed, plain.data())) {
      problem = fmt::format("chunk {} does not authenticate", index);
      break;
    }
    scan.chunks.push_back(ChunkPlace{offset + kChunkHeadBytes, plain_offset, length, flags});
    offset += kChunkHeadBytes + body;
    plain_offset += length;
    // Nothing after the final chunk is read as audio; what follows is only counted.
    if ((flags & kFinalChunk) != 0) {
      final_seen = true;
      break;
    }
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  scan.good_end = offset;
  scan.integrity.chunks = scan.chunks.size();
  // With the last good chunk ending at 5,000 in a file of 5,200 bytes, 200 are unreadable.
  scan.integrity.unreadable_bytes = file_size - offset;
  // Bytes behind a final chunk replace any earlier text. A missing final chunk is named only when
  // the loop found no more exact reason, that is when the file ends right at a chunk boundary.
  if (final_seen && offset < file_size) {
    problem = fmt::format("{} bytes follow the final chunk", file_size - offset);
  } else if (!final_seen && problem.empty()) {
    problem = "the final chunk is missing";
  }
  // Both are needed: the final chunk was seen, and the file ends with it. A file of just the
  // header passes as incomplete with no chunks, not as an error.
  scan.integrity.complete = final_seen && offset == file_size;
  scan.integrity.problem = scan.integrity.complete ? std::string() : problem;
  // Nothing that authenticates, yet something was there: the wrong key or no such file.
  if (scan.chunks.empty() && file_size > kSealedHeaderBytes) {
    return std::unexpected(std::string(kAuthenticationFailed));
  }
  return scan;
}

// The plain content of a sealed stream, decrypted a chunk at a time as it is read.
class SealedSource final : public ByteSource {
 public:
  SealedSource(UniqueFd fd, ChunkScan scan, AudioKeyView key)
      : fd_(std::move(fd)), scan_(std::move(scan)) {
    std::copy(key.begin(), key.end(), key_.begin());
    // The chunks lie end to end in the plain content, so the last one's end is the total size.
    // Without chunks the size stays 0.
    if (!scan_.chunks.empty()) {
      size_ = scan_.chunks.back().plain_offset + scan_.chunks.back().length;
    }
  }
  ~SealedSource() override {
    OPENSSL_cleanse(key_.data(), key_.size());
    OPENSSL_cleanse(plain_.data(), plain_.size());
  }
  SealedSource(const SealedSource&) = delete;
  SealedSource& operator=(const SealedSource&) = delete;

  std::uint64_t size() const override { return size_; }

  std::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> out) override {
    // Copies across chunk borders until `out` is full or the content ends; an offset at or past
    // the end gives 0. A chunk that fails to load makes the whole call an error, even if earlier
    // bytes were copied. The cache changes without a lock, so one source serves one reader at a
    // time.
    std::size_t done = 0;
    while (done < out.size() && offset + done < size_) {
      const std::uint64_t at = offset + done;
      // Finds the first chunk that starts after `at`; the one before it holds the byte. The first
      // chunk starts at 0, so there is always one before, and an empty final chunk starts at
      // `size_`, so it is not picked.
      const auto it = std::upper_bound(
          scan_.chunks.begin(), scan_.chunks.end(), at,
          [](std::uint64_t v, const ChunkPlace& c) { return v < c.plain_offset; });
      const std::size_t index = static_cast<std::size_t>(it - scan_.chunks.begin()) - 1;
      if (auto loaded = load(index); !loaded) return std::unexpected(std::move(loaded.error()));
      const ChunkPlace& c = scan_.chunks[index];
      const std::size_t from = static_cast<std::size_t>(at - c.plain_offset);
      // For a first chunk of 1,048,576 bytes, a 10-byte read at 1,048,570 takes 6 bytes here and
      // the other 4 from the next chunk on the next round.
      const std::size_t take = std::min<std::size_t>(c.length - from, out.size() - done);
      std::copy_n(plain_.begin() + static_cast<std::ptrdiff_t>(from), take,
                  out.begin() + static_cast<std::ptrdiff_t>(done));
      done += take;
    }
    return done;
  }

 private:
  // Decrypts chunk `index` into the one-chunk cache. The file is authenticated again: it may
  // have changed since it was scanned.
  std::expected<void, std::string> load(std::size_t index) {
    if (cached_ == index) return {};
    const ChunkPlace& c = scan_.chunks[index];
    sealed_.resize(std::size_t{c.length} + kTagBytes);
    plain_.resize(c.length);
    // The cache is disowned before its buffer is overwritten. If the read or the authentication
    // fails, a later call loads again and does not serve what was left in `plain_`.
    cached_ = SIZE_MAX;
    if (audio_file_detail::read_at(fd_.get(), sealed_.data(), sealed_.size(), c.file_offset) !=
        static_cast<ssize_t>(sealed_.size())) {
      return std::unexpected(fmt::format("Read error: {}", errno_text(errno)));
    }
    // Length and flags come from the scan, not from the file's head as it is now, so content that
    // changed since then fails here.
    if (!open_chunk(scan_.header, key_, index, c.flags, sealed_, plain_.data())) {
      return std::unexpected(std::string(kAuthenticationFailed));
    }
    cached_ = index;
    return {};
  }

  UniqueFd fd_;
  ChunkScan scan_;
  AudioKey key_{};
  std::uint64_t size_ = 0;
  // SIZE_MAX means nothing is cached; as an index it cannot occur.
  std::size_t cached_ = SIZE_MAX;
  std::vector<std::uint8_t> sealed_;
  std::vector<std::uint8_t> plain_;
};

bool has_sealed_magic(int fd) {
  std::array<char, kSealedAudioMagic.size()> head{};
  // A file too short for the magic, or one that cannot be read, answers false and is then treated
  // as not sealed.
  return read_at(fd, reinterpret_cast<std::uint8_t*>(head.data()), head.size(), 0) ==
             static_cast<ssize_t>(head.size()) &&
         std::string_view(head.data(), head.size()) == kSealedAudioMagic;
}

struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

std::expected<OpenedFile, std::string> open_regular(const std::filesystem::path& path, int flags) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(fmt::format("Read error: {}", errno_text(errno)));
  struct stat st {};
  // Asked of the descriptor and not of the path, so type and size belong to the file that was
  // really opened.
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(fmt::format("Read error: {}", errno_text(errno)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("Read error: {}", errno_text(EISDIR)));
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// A sealed stream on `fd` (at its start), its header written: a fresh nonce for every file.
std::expected<std::unique_ptr<SealedStreamWriter>, std::string> start_sealed_stream(
    UniqueFd fd, AudioKeyView key) {
  SealedHeader header{};
  std::copy(kSealedAudioMagic.begin(), kSealedAudioMagic.end(), header.begin());
  random_bytes(std::span(header).subspan(8));
  // The header goes out before any chunk exists, so a recording that stops early can still be
  // recognized and scanned. On failure the descriptor closes with `fd`.
  if (const int err = write_all(fd.get(), header); err != 0) {
    return std::unexpected(fmt::format("Write error: {}", errno_text(err)));
  }
  return std::make_unique<SealedStreamWriter>(std::move(fd), header, key);
}

}  // namespace

std::expected<std::unique_ptr<ByteSink>, std::string> create_sealed_audio_stream(
    const std::filesystem::path& path, AudioKeyView key) {
  // An existing file at `path` is emptied at once, before anything new has been written.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(fmt::format("Write error: {}", errno_text(errno)));
  // The mode given to open counts only for a file it creates; one that already existed would keep
  // its wider permissions without this.
  if (::fchmod(fd.get(), 0600) != 0)
    return std::unexpected(fmt::format("Write error: {}", errno_text(errno)));
  auto stream = start_sealed_stream(std::move(fd), key);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return std::unique_ptr<ByteSink>(std::move(*stream));
}

std::expected<std::uint64_t, std::string> seal_audio_stream(int plain_fd,
                                                            const std::filesystem::path& dest,
                                                            AudioKeyView key) {
  return write_beside(dest, [&](int out) -> std::expected<std::uint64_t, std::string> {
    // The stream closes its own descriptor when it finishes; the temporary file keeps `out`.
    UniqueFd own(::fcntl(out, F_DUPFD_CLOEXEC, 0));
    // A duplicate shares the file offset with `out`, so what the stream writes through it lands in
    // the same file in order.
    if (!own) return std::unexpected(fmt::format("Write error: {}", errno_text(errno)));
    auto stream = start_sealed_stream(std::move(own), key);
    if (!stream) return std::unexpected(std::move(stream.error()));
    std::vector<std::uint8_t> piece(kChunkTarget);
    auto total = each_piece(plain_fd, piece, [&](std::span<const std::uint8_t> got) {
      return (*stream)->write(got);
    });
    if (!total) return total;
    // Up to a chunk's worth of audio still waits in the stream's buffer here, so success may be
    // answered only after the finish.
    if (auto finished = (*stream)->finish(); !finished) {
      return std::unexpected(std::move(finished.error()));
    }
    return total;
  });
}

SinkOpener sealed_audio_sinks(AudioKeyView key) {
  // The opener may be called long after this function has returned, so it carries its own copy of
  // the key and not the view.
  AudioKey copy{};
  std::copy(key.begin(), key.end(), copy.begin());
  return [copy](const std::filesystem::path& path) {
    return create_sealed_audio_stream(path, copy);
  };
}

std::expected<EncryptedAudio, std::string> open_encrypted_audio(const std::filesystem::path& path,
                                                                AudioKeyView key) {
  auto file = open_regular(path, O_RDONLY);
  if (!file) return std::unexpected(std::move(file.error()));
  if (has_sealed_magic(file->fd.get())) {
    auto scan = scan_sealed(file->fd.get(), file->size, key);
    if (!scan) return std::unexpected(std::move(scan.error()));
    // Copied out first, since the scan itself is moved into the source on the next line.
    AudioIntegrity integrity = scan->integrity;
    auto source = std::make_unique<SealedSource>(std::move(file->fd), std::move(*scan), key);
    return EncryptedAudio{std::move(source), std::move(integrity)};
  }
  // The other format's reader opens the path on its own, so this descriptor is no longer needed.
  file->fd.close();
  return audio_file_detail::open_whole_file_audio(path, key);
}

std::expected<std::vector<std::uint8_t>, std::string> decrypt_audio_bytes(
    const std::filesystem::path& path, AudioKeyView key) {
  auto opened = open_encrypted_audio(path, key);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The whole content is held in memory at once. Of a cut-off file this gives the part that
  // authenticates, with no word that more is missing; a caller that must know asks
  // open_encrypted_audio for the integrity.
  std::vector<std::uint8_t> plain(static_cast<std::size_t>(opened->plain->size()));
  auto got = opened->plain->read_at(0, plain);
  if (!got) return std::unexpected(std::move(got.error()));
  plain.resize(*got);
  return plain;
}

std::expected<AudioIntegrity, std::string> complete_encrypted_audio_file(
    const std::filesystem::path& path, AudioKeyView key) {
  // Three cases: a plain file is encrypted, a whole-file one is only read to check it, and a
  // sealed stream is scanned and, if incomplete, trimmed and closed.
  if (!is_encrypted_audio_file(path)) {
    if (auto encrypted = encrypt_audio_file(path, key); !encrypted) {
      return std::unexpected(std::move(encrypted.error()));
    }
    return AudioIntegrity{};
  }
  auto file = open_regular(path, O_RDWR);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!has_sealed_magic(file->fd.get())) {
    // The first version is whole or nothing; reading it tells which.
    file->fd.close();
    auto opened = open_encrypted_audio(path, key);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return opened->integrity;
  }
  auto scan = scan_sealed(file->fd.get(), file->size, key);
  if (!scan) return std::unexpected(std::move(scan.error()));
  // A complete file is left untouched, so running this again on a file it has closed changes
  // nothing.
  if (scan->integrity.complete) return scan->integrity;
  // Cut back to the last chunk that authenticates and closed with an empty final chunk, so the
  // file reads as complete from now on and nothing unauthenticated stays in it.
  if (::ftruncate(file->fd.get(), static_cast<off_t>(scan->good_end)) != 0) {
    return std::unexpected(fmt::format("Write error: {}", errno_text(errno)));
  }
  // A final chunk in an incomplete scan means that only bytes behind it were wrong. The cut has
  // removed them, and a second final chunk would itself count as trailing bytes.
  const bool has_final =
      !scan->chunks.empty() && (scan->chunks.back().flags & kFinalChunk) != 0;
  if (!has_final) {
    auto chunk = seal_chunk(scan->header, key, scan->chunks.size(), {}, kFinalChunk);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    // Truncating does not move the file offset, so the write position has to be set to the new
    // end.
    if (::lseek(file->fd.get(), 0, SEEK_END) < 0) {
      return std::unexpected(fmt::format("Write error: {}", errno_text(errno)));
    }
    if (const int err = write_all(file->fd.get(), *chunk); err != 0) {
      return std::unexpected(fmt::format("Write error: {}", errno_text(err)));
    }
  }
  // Makes the cut and the added chunk durable together before success is reported.
  if (::fsync(file->fd.get()) != 0) {
    return std::unexpected(fmt::format("Write error: {}", errno_text(errno)));
  }
  // Tells how the file was found, not how it is now: `complete` is false here although the file
  // has just been closed, so the caller can learn that audio was lost.
  return scan->integrity;
}

}  // namespace tess
