#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace lumen::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kSslOptions = 0;

// The longest single wait while nothing else bounds it; a stop still wakes the wait at once.
constexpr int kQuietPollMs = 1000;

std::once_flag curl_ready;

// libcurl's own words, as one sentence: capital first letter, one closing full stop.
std::string sentence_of(const char* detail, CURLcode code) {
  std::string text = (detail != nullptr && detail[0] != '\0') ? detail : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "The request failed";
  if (text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  if (text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
  return text;
}

// The multi handle as the stop signal's waker sees it: cleared under the lock before the handle goes away,
// since a waker copied out by a concurrent `set` may still run after it has been forgotten.
struct Wakeup {
  std::mutex mutex;
  CURLM* multi = nullptr;
};

struct Transfer {
  const HttpClient::Handlers& handlers;
  CURL* easy;
  bool head_seen = false;
  bool declined = false;
  Clock::time_point last_activity{};

  // True when the final head is in and was accepted.
  bool take_head() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Interim answers (100 Continue, 103 Early Hints) and a proxy's CONNECT reply (status still 0) are not
    // the server's answer; the real head follows them.
    if (status < 200) return true;
    head_seen = true;
    last_activity = Clock::now();
    if (handlers.on_head && !handlers.on_head(static_cast<int>(status))) {
      declined = true;
      return false;
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t.head_seen) return length;  // trailers
  const bool blank = (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
  if (blank && !t.take_head()) return 0;
  return length;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!t.head_seen && !t.take_head()) return 0;
  if (t.handlers.on_body && !t.handlers.on_body(std::string_view(data, length))) {
    t.declined = true;
    return 0;
  }
  // The idle limit counts from when we are ready for more, not from when these bytes arrived.
  t.last_activity = Clock::now();
  return length;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  }
};

}  // namespace

struct HttpClient::Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::chrono::milliseconds connect_timeout{};
  std::chrono::milliseconds total_timeout{};
  ~Handles() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

std::expected<HttpClient, std::string> HttpClient::create(std::chrono::milliseconds connect_timeout,
                                                          std::chrono::milliseconds total_timeout) {
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto handles = std::make_unique<Handles>();
  handles->easy = curl_easy_init();
  handles->multi = curl_multi_init();
  if (handles->easy == nullptr || handles->multi == nullptr) {
    return std::unexpected(std::string("The HTTP client could not be started."));
  }
  handles->connect_timeout = connect_timeout;
  handles->total_timeout = total_timeout;
  return HttpClient(std::move(handles));
}

HttpClient::HttpClient(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

HttpOutcome HttpClient::perform(const HttpRequest& request, common::StopSignal* stop,
                                std::chrono::milliseconds idle_timeout, const Handlers& handlers) {
  CURL* easy = handles_->easy;
  CURLM* multi = handles_->multi;
  Transfer transfer{handlers, easy};
  char error[CURL_ERROR_SIZE] = {};

  HeaderList headers;
  for (const Header& header : request.headers) {
    if (!headers.add(header.name + ": " + header.value)) return {HttpOutcome::Kind::Failed, "Out of memory."};
  }
  // Without this, curl holds back a large body for up to a second waiting for "100 Continue".
  if (request.post && !headers.add("Expect:")) return {HttpOutcome::Kind::Failed, "Out of memory."};

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Verbose output would print every request header, the API key among them; it stays off, and no debug
  // callback is installed that could see it.
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, kSslOptions);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(handles_->connect_timeout.count()));
  if (handles_->total_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(handles_->total_timeout.count()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  const std::string agent(kUserAgent);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());  // copied by curl
  if (request.post) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());  // not copied: sent from the buffer
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);

  if (CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) {
    return {HttpOutcome::Kind::Failed, sentence_of(curl_multi_strerror(added), CURLE_OK)};
  }
  auto wakeup = std::make_shared<Wakeup>();
  wakeup->multi = multi;
  const uint64_t waker = stop == nullptr ? 0 : stop->on_set([wakeup] {
    std::lock_guard lock(wakeup->mutex);
    if (wakeup->multi != nullptr) curl_multi_wakeup(wakeup->multi);
  });

  HttpOutcome outcome;
  for (;;) {
    int running = 0;
    if (CURLMcode performed = curl_multi_perform(multi, &running); performed != CURLM_OK) {
      outcome = {HttpOutcome::Kind::Failed, sentence_of(curl_multi_strerror(performed), CURLE_OK)};
      break;
    }
    bool done = false;
    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        done = true;
        result = message->data.result;
      }
    }
    if (done) {
      if (transfer.declined) {
        outcome = {HttpOutcome::Kind::Declined, {}};
      } else if (result != CURLE_OK) {
        outcome = {HttpOutcome::Kind::Failed, sentence_of(error, result), result == CURLE_COULDNT_CONNECT};
      } else if (!transfer.head_seen && !transfer.take_head()) {
        outcome = {HttpOutcome::Kind::Declined, {}};
      } else {
        outcome = {HttpOutcome::Kind::Complete, {}};
      }
      break;
    }
    if (stop != nullptr && stop->is_set()) {
      outcome = {HttpOutcome::Kind::Stopped, {}};
      break;
    }
    int wait_ms = kQuietPollMs;
    if (transfer.head_seen && idle_timeout.count() > 0) {
      const auto left = transfer.last_activity + idle_timeout - Clock::now();
      if (left <= Clock::duration::zero()) {
        outcome = {HttpOutcome::Kind::IdleTimeout, {}};
        break;
      }
      const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      wait_ms = static_cast<int>(std::min<long long>(left_ms, kQuietPollMs));
    }
    if (CURLMcode polled = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); polled != CURLM_OK) {
      outcome = {HttpOutcome::Kind::Failed, sentence_of(curl_multi_strerror(polled), CURLE_OK)};
      break;
    }
  }

  if (stop != nullptr) stop->forget(waker);
  {
    std::lock_guard lock(wakeup->mutex);
    wakeup->multi = nullptr;
  }
  curl_multi_remove_handle(multi, easy);
  return outcome;
}

}  // namespace lumen::platform
