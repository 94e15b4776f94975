// The part of cpp-httplib's server API that the provider test server (tests/test_server.h) uses, on Winsock,
// for the Windows test builds: Debian packages cpp-httplib for Linux only (its header there declares the
// library and the code is in a Linux shared object). One request per connection, answered with Content-Length
// or chunked, then the connection closes; that is all a per-request client needs.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using socket_t = SOCKET;

namespace httplib {
namespace detail {

// Answers HTTP/1.1 requests with one thread per connection. bind_to_any_port opens the listener,
// then listen_after_bind accepts on the calling thread until stop is called from another one, and
// finally joins the workers. Each worker reads a request, runs the first route that matches, then
// the post-routing handler, and sends the response. One mutex guards the routes, open sockets and
// threads, but handlers run outside it and may overlap, so they must protect what they share. This
// comparison orders header names without regard to case, so "content-length" finds
// "Content-Length".
struct ci {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
  }
};

inline int close_socket(socket_t sock) {
  return closesocket(sock);
}

// Repeats until everything is handed over, since send may take only part of the data. False means
// the connection failed, possibly after some bytes went out.
inline bool send_all(socket_t sock, const char* data, size_t size) {
  while (size > 0) {
    // send takes its length as an int, so a larger size is cut into pieces of at most 1 MiB.
    const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 20));
    const int sent = ::send(sock, data, chunk, 0);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace detail

using Headers = std::multimap<std::string, std::string, detail::ci>;

struct Request {
  std::string method, path, body;
  Headers headers;
  std::string target;  // the path with its query
};

class DataSink {
 public:
  explicit DataSink(socket_t sock) : sock_(sock) {}
  bool write(const char* data, size_t size) {
    if (size == 0) return true;
    char head[32];
    const int length = std::snprintf(head, sizeof head, "%zx\r\n", size);
    const bool sent = detail::send_all(sock_, head, static_cast<size_t>(length)) &&
                      detail::send_all(sock_, data, size) && detail::send_all(sock_, "\r\n", 2);
    if (sent) written_ += size;
    return sent;
  }
  size_t written() const { return written_; }
  void done() { finished_ = detail::send_all(sock_, "0\r\n\r\n", 5); }
  bool finished() const { return finished_; }

 private:
  socket_t sock_;
  bool finished_ = false;
  size_t written_ = 0;
};

using ContentProvider = std::function<bool(size_t offset, DataSink& sink)>;

struct Response {
  // -1 means the handler chose no status; serve then turns it into 200.
  int status = -1;
  Headers headers;
  std::string body;
  std::string content_type;
  // When this is set, the response is sent in chunks and body is ignored.
  ContentProvider provider;

  // Adds to the headers and never replaces one, so the same name set twice is sent twice.
  void set_header(const std::string& name, const std::string& value) { headers.emplace(name, value); }
  void set_content(const std::string& text, const std::string& type) {
    body = text;
    content_type = type;
  }
  void set_chunked_content_provider(const std::string& type, ContentProvider chunks) {
    content_type = type;
    provider = std::move(chunks);
  }
};

class Server {
 public:
  using Handler = std::function<void(const Request&, Response&)>;

  Server() = default;
  // Closes the listener but joins nothing. The workers use this object, so listen_after_bind must
  // have returned before the server is destroyed.
  ~Server() { stop(); }

  Server& Get(const std::string& pattern, Handler handler) {
    return route("GET", pattern, std::move(handler));
  }
  Server& Post(const std::string& pattern, Handler handler) {
    return route("POST", pattern, std::move(handler));
  }
  // Stored without the lock, although workers read it, so it must be set before listening starts.
  void set_post_routing_handler(Handler handler) { post_routing_ = std::move(handler); }

  // Returns the port, or -1 if binding or listening fails. The address keeps port 0, which lets
  // the system pick a free one, and getsockname then tells which it was.
  int bind_to_any_port(const std::string& host, int = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    if (::listen(listener_, 64) != 0) return -1;
    int length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    // Set here and not when listening starts, so a stop that comes between the two calls is not
    // overwritten.
    running_ = true;
    return ntohs(address.sin_port);
  }

  bool listen_after_bind() {
    while (running_) {
      // select changes the set it is given, so it is filled again on each turn.
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(listener_, &readable);
      // Waits at most 20 ms, so the loop soon notices that running_ was cleared even when nobody
      // connects.
      timeval wait{0, 20'000};
      if (::select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
      socket_t client = ::accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) continue;
      std::lock_guard lock(mutex_);
      clients_.push_back(client);
      workers_.emplace_back([this, client] { serve(client); });
    }
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      // Wake workers blocked reading a request that will not come.
      for (socket_t client : clients_) ::shutdown(client, SD_BOTH);
      // The threads are moved out under the lock but joined after it is released: each worker
      // takes the same lock at the end of serve, so joining while holding it would deadlock.
      workers.swap(workers_);
    }
    for (std::thread& worker : workers) worker.join();
    return true;
  }

  bool is_running() const { return running_; }

  void stop() {
    // exchange lets only the first caller close the listener, so the destructor can call stop
    // again after an explicit one.
    if (running_.exchange(false) && listener_ != INVALID_SOCKET) {
      detail::close_socket(listener_);
      listener_ = INVALID_SOCKET;
    }
  }

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };

  Server& route(const char* method, const std::string& pattern, Handler handler) {
    std::lock_guard lock(mutex_);
    // The pattern is compiled once, here, and routes are tried in the order they were added.
    routes_.push_back({method, std::regex(pattern), std::move(handler)});
    return *this;
  }

  // Returns false if the connection ends before the request is complete or the first line lacks
  // its two spaces; serve then closes without answering.
  static bool read_request(socket_t sock, Request& request) {
    std::string data;
    char buffer[64 * 1024];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      const int got = ::recv(sock, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      data.append(buffer, static_cast<size_t>(got));
      // Searches everything received so far, because the blank line that ends the head may be
      // split between two reads.
      head_end = data.find("\r\n\r\n");
    }
    const std::string head = data.substr(0, head_end);
    // The last read may already hold the start of the body; 4 skips the blank line's characters.
    std::string rest = data.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const size_t space = first.find(' ');
    const size_t second = first.find(' ', space + 1);
    if (space == std::string::npos || second == std::string::npos) return false;
    request.method = first.substr(0, space);
    // For "GET /v1/models?x=1 HTTP/1.1" the spaces are at 3 and 18, so 14 characters are taken
    // from position 4.
    const std::string target = first.substr(space + 1, second - space - 1);
    request.target = target;
    request.path = target.substr(0, target.find('?'));
    while (line_end != std::string::npos && line_end < head.size()) {
      const size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      // Removes the blanks after the colon; a value made only of blanks becomes empty.
      value.erase(0, value.find_first_not_of(" \t"));
      request.headers.emplace(line.substr(0, colon), value);
    }
    // Without a Content-Length the body is not waited for, and a chunked request body is not
    // decoded.
    size_t length = 0;
    if (auto it = request.headers.find("Content-Length"); it != request.headers.end()) {
      length = static_cast<size_t>(std::stoull(it->second));
    }
    request.body = std::move(rest);
    request.body.reserve(length);
    // Bytes that came with the head count: with a length of 10 and 4 already here, 6 more are
    // awaited.
    while (request.body.size() < length) {
      const int got = ::recv(sock, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      request.body.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  void serve(socket_t sock) {
    Request request;
    if (read_request(sock, request)) {
      Response response;
      // The handler is copied under the lock and called after it, so a slow answer does not hold
      // up other connections.
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        for (const Route& candidate : routes_) {
          // The pattern must match the whole path, without the query: "/v1" does not match
          // "/v1/models".
          if (candidate.method == request.method && std::regex_match(request.path, candidate.pattern)) {
            handler = candidate.handler;
            break;
          }
        }
      }
      if (handler) {
        handler(request, response);
        if (response.status == -1) response.status = 200;
      } else {
        response.status = 404;
      }
      // Also runs for a 404, so whatever it adds appears on those answers too.
      if (post_routing_) post_routing_(request, response);
      answer(sock, response);
    }
    ::shutdown(sock, SD_SEND);
    // Removing and closing under one lock keeps listen_after_bind from shutting down a socket that
    // is already closed, whose number could by then belong to another connection.
    std::lock_guard lock(mutex_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), sock), clients_.end());
    detail::close_socket(sock);
  }

  static void answer(socket_t sock, Response& response) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " Status\r\nConnection: close\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    if (!response.content_type.empty()) head += "Content-Type: " + response.content_type + "\r\n";
    if (response.provider) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      if (!detail::send_all(sock, head.data(), head.size())) return;
      // As the full library does: the provider is asked again, at the offset reached, until it says it is
      // done or fails.
      DataSink sink(sock);
      while (!sink.finished() && response.provider(sink.written(), sink)) {
      }
      return;
    }
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
    if (detail::send_all(sock, head.data(), head.size())) {
      detail::send_all(sock, response.body.data(), response.body.size());
    }
  }

  std::atomic<bool> running_{false};
  socket_t listener_ = INVALID_SOCKET;
  std::mutex mutex_;
  std::vector<Route> routes_;
  Handler post_routing_;
  std::vector<socket_t> clients_;
  // A finished thread stays in this list until listen_after_bind joins it at the end.
  std::vector<std::thread> workers_;
};

}  // namespace httplib
