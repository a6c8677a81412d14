// The hand-over between the sound server's capture callback and the recording's capture writer:
// a single-producer, single-consumer ring of samples. Neither side ever waits for the other or
// takes a lock, so a slow disk or a busy core behind the writer cannot stall the sound server's
// thread; a block that finds the ring full is dropped whole and counted.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

namespace tess {

class SampleRing {
 public:
  // Room for at least `capacity` samples.
  explicit SampleRing(std::size_t capacity)
      : size_(std::bit_ceil(std::max<std::size_t>(capacity, 2))),
        buffer_(std::make_unique<float[]>(size_)) {}

  // The producer's side: copies `block` whole, or nothing when it does not fit (false).
  bool push(std::span<const float> block) noexcept {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    if (block.size() > size_ - (head - tail)) {
      dropped_.fetch_add(block.size(), std::memory_order_relaxed);
      return false;
    }
    const std::size_t at = head & (size_ - 1);
    const std::size_t first = std::min(block.size(), size_ - at);
    std::copy_n(block.begin(), first, buffer_.get() + at);
    std::copy(block.begin() + static_cast<std::ptrdiff_t>(first), block.end(), buffer_.get());
    head_.store(head + block.size(), std::memory_order_release);
    return true;
  }

  // The consumer's side: moves what is waiting, a whole multiple of `frame` samples, into
  // `out` (replacing its contents); how many samples it took.
  std::size_t pop(std::vector<float>& out, std::size_t frame) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    std::size_t n = head - tail;
    if (frame > 1) n -= n % frame;
    out.resize(n);
    const std::size_t at = tail & (size_ - 1);
    const std::size_t first = std::min(n, size_ - at);
    std::copy_n(buffer_.get() + at, first, out.begin());
    std::copy_n(buffer_.get(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }

  // Samples dropped because the ring was full.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const std::size_t size_;
  std::unique_ptr<float[]> buffer_;
  // Apart, so the two sides do not share a cache line.
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace tess
