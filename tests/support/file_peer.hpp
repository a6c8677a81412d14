// A download host on 127.0.0.1 serving files from memory, with Range, and with the faults a
// real host shows: a range ignored, a connection dropped mid-body, an error status, no length.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tess::testing {

struct ServedFile {
  ServedFile(std::string bytes = {}) : content(std::move(bytes)) {}  // NOLINT: implicit on purpose
  std::string content;
  bool ignore_range = false;
  std::optional<std::size_t> drop_first_after;  // the first answer ends after this many bytes
  int status = 0;                               // a fixed error status instead of the file
  bool no_length = false;                       // chunked, without Content-Length
  std::chrono::milliseconds piece_delay{0};     // between 64 KiB pieces
  bool drop_always = false;                     // every answer is cut, not just the first
  int success_status = 0;                       // the whole file under this 2xx instead of 200
};

struct PeerRequest {
  std::string path;
  std::string range;
  std::string token;
  std::string authorization;
};

class FilePeer {
 public:
  FilePeer() {
    server_.Get(R"((/.*))",
                [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FilePeer() {
    server_.stop();
    thread_.join();
  }
  FilePeer(const FilePeer&) = delete;
  FilePeer& operator=(const FilePeer&) = delete;

  void put(const std::string& path, ServedFile file) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[path] = std::move(file);
  }
  // Serves the files of a folder as well, with Range (for large real files).
  void mount(const std::filesystem::path& folder) { server_.set_mount_point("/", folder.string()); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<PeerRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    ServedFile file;
    bool drop = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back({req.path, req.get_header_value("Range"),
                           req.get_header_value("X-Tessarine-Token"),
                           req.get_header_value("Authorization")});
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      file = it->second;
      if (it->second.drop_first_after) {
        drop = true;
        if (!it->second.drop_always) it->second.drop_first_after.reset();
      }
    }
    if (file.status != 0) {
      res.status = file.status;
      return;
    }
    if (file.success_status != 0) {
      res.status = file.success_status;
      res.set_content(file.content, "application/octet-stream");
      return;
    }
    // The server library answers a Range itself (206 and the slice); only what it cannot do is
    // done here: 416 for a range past the end, and a host that ignores ranges.
    std::size_t offset = 0;
    const std::string range = req.get_header_value("Range");
    if (range.starts_with("bytes=")) offset = std::stoull(range.substr(6));
    if (!file.ignore_range && !range.empty() && offset >= file.content.size()) {
      res.status = 416;
      return;
    }
    auto body = std::make_shared<std::string>(file.content);
    const auto delay = file.piece_delay;
    if (file.no_length || file.ignore_range) {
      // Chunked, so the library cannot slice it: the whole file from its first byte.
      const std::size_t limit = drop ? *file.drop_first_after : body->size();
      res.status = 200;
      res.set_chunked_content_provider(
          "application/octet-stream",
          [body, delay, limit](std::size_t at, httplib::DataSink& sink) {
            if (at >= body->size()) {
              sink.done();
              return true;
            }
            if (at >= limit) return false;
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
            sink.write(body->data() + at, std::min<std::size_t>(65536, body->size() - at));
            return true;
          });
      return;
    }
    const std::size_t limit = drop ? offset + *file.drop_first_after : body->size();
    res.set_content_provider(
        body->size(), "application/octet-stream",
        [body, limit, delay](std::size_t at, std::size_t length, httplib::DataSink& sink) {
          if (at >= limit) return false;  // the connection ends early
          if (delay.count() > 0) std::this_thread::sleep_for(delay);
          const std::size_t n = std::min<std::size_t>({65536, length, limit - at});
          sink.write(body->data() + at, n);
          return true;
        });
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, ServedFile> files_;
  std::vector<PeerRequest> requests_;
};

// Bytes that differ from position to position, so a misplaced resume shows in the digest.
inline std::string patterned_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

}  // namespace tess::testing
