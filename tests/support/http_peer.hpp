// An HTTP server on 127.0.0.1 at a free port for the length of a test, recording every request.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tess::testing {

struct ReceivedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
};

class HttpPeer {
 public:
  // Answers every `method` ("GET" or "POST") request for `path` with `status`, after `delay`.
  HttpPeer(const std::string& method, const std::string& path, int status,
           std::chrono::milliseconds delay = {}) {
    auto handler = [this, status, delay](const httplib::Request& r, httplib::Response& res) {
      {
        // Recorded before the answer leaves, so a client that has its answer finds it here.
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back({r.method, r.path, r.headers, r.body});
        arrived_.notify_all();
      }
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      res.status = status;
    };
    if (method == "POST") {
      server_.Post(path, handler);
    } else {
      server_.Get(path, handler);
    }
    port_ = server_.bind_to_any_port("127.0.0.1");  // listening from here on
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server that runs.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HttpPeer() {
    server_.stop();
    thread_.join();
  }
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<ReceivedRequest> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Waits until `count` requests arrived.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return received_.size() >= count; });
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ReceivedRequest> received_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace tess::testing
