// A real HTTP server on 127.0.0.1 for the provider tests: routes answer with scripted bytes and pauses, and
// every request is recorded. Pauses end early when the server shuts down, so a test never waits on a handler.
#pragma once

// httplib.h brings in the sockets API of the platform (BSD sockets, or Winsock for the Windows test builds).
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumen::testing {

class TestServer {
 public:
  struct Step {
    std::string bytes;
    std::chrono::milliseconds pause{0};  // waited before the bytes are written
  };
  struct Seen {
    std::string method, path, body;
    httplib::Headers headers;
    std::string target;  // the path with its query
  };

  TestServer() {
    // Runs once the body has been read and before the answer is written.
    server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.method, req.path, req.body, req.headers, req.target});
      }
      changed_.notify_all();
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~TestServer() {
    release();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Server& http() { return server_; }

  // Answers `path` (any method) with `status` and the steps as one chunked body.
  void script(const std::string& path, std::vector<Step> steps, int status = 200,
              std::string content_type = "text/event-stream") {
    const auto handler = [this, steps, status, content_type](const httplib::Request&,
                                                             httplib::Response& res) {
      res.status = status;
      res.set_chunked_content_provider(content_type, [this, steps](size_t, httplib::DataSink& sink) {
        for (const Step& step : steps) {
          if (!pause(step.pause)) return false;
          if (!step.bytes.empty() && !sink.write(step.bytes.data(), step.bytes.size())) return false;
        }
        sink.done();
        return true;
      });
    };
    server_.Get(path, handler);
    server_.Post(path, handler);
  }

  // Waits `how_long`, or less if the server is shutting down (then false).
  bool pause(std::chrono::milliseconds how_long) {
    if (how_long.count() == 0) return !released();
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, how_long, [this] { return released_; });
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  std::vector<Seen> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // True once `count` requests have arrived; false after `limit`.
  bool wait_for_requests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
  }

 private:
  bool released() {
    std::lock_guard lock(mutex_);
    return released_;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  bool released_ = false;
};

// A socket that listens but never accepts: connections complete in the kernel's backlog and then hear
// nothing.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { httplib::detail::close_socket(fd_); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  socket_t fd_ = INVALID_SOCKET;
  int port_ = 0;
};

inline std::string header(const TestServer::Seen& seen, const std::string& name) {
  auto it = seen.headers.find(name);
  return it == seen.headers.end() ? std::string("<absent>") : it->second;
}

// An SSE data line.
inline std::string sse(const std::string& json) {
  return "data: " + json + "\n\n";
}

}  // namespace lumen::testing
