// The provider HTTP client on Windows, over WinHTTP in asynchronous mode. The calling thread drives the
// transfer one operation at a time (send, receive the head, ask for data, read it) and sleeps on a condition
// variable between them; WinHTTP's callback only records what finished. So a stop, the idle limit and the
// overall limit wake the waiting request at once: the request handle is closed, which cancels whatever
// WinHTTP was doing, and the call returns once WinHTTP says the handle is gone (it may still be using the
// body and read buffers until then).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "common/url.h"
#include "platform/http_client.h"
#include "platform/windows/error.h"

namespace lumen::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kReadBufferBytes = 64 * 1024;

using platform::windows::narrow;
using platform::windows::widen;

std::string environment(const wchar_t* name) {
  wchar_t buffer[2048];
  const DWORD length = GetEnvironmentVariableW(name, buffer, static_cast<DWORD>(std::size(buffer)));
  if (length == 0 || length >= std::size(buffer)) return {};
  return narrow(std::wstring_view(buffer, length));
}

// WinHTTP's own description of an error it raised, for codes without a sentence of ours.
std::string winhttp_message(DWORD error) {
  return platform::windows::system_message(error, GetModuleHandleW(L"winhttp.dll")) + ".";
}

struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query, as the URL has them
  bool secure = false;
  std::string host_text;  // for sentences
};

// One sentence per failure, in the words the Linux client uses where the situation is the same.
std::string failure_sentence(DWORD error, DWORD secure_flags, const Target& target) {
  const std::string where = target.host_text + " port " + std::to_string(target.port);
  switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Could not resolve host: " + target.host_text + ".";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Failed to connect to " + where + ": Could not connect to server.";
    case ERROR_WINHTTP_TIMEOUT:
      return "Failed to connect to " + where + ": Timeout was reached.";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection to " + where + " was reset.";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return "The server at " + where + " sent an answer that is not valid HTTP.";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "The address is not a valid http or https URL.";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "SSL certificate problem: the certificate of " + target.host_text +
             " has expired or is not yet valid.";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "SSL certificate problem: the certificate does not name " + target.host_text + ".";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "SSL certificate problem: the certificate of " + target.host_text +
             " is not signed by a trusted authority.";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "SSL certificate problem: the certificate of " + target.host_text + " has been revoked.";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return "SSL certificate problem: whether the certificate of " + target.host_text +
             " was revoked could not be checked.";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "SSL certificate problem: the certificate of " + target.host_text + " is not valid.";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "A secure connection to " + where + " could not be established.";
    case ERROR_WINHTTP_SECURE_FAILURE:
      // The callback told us which checks failed; the first one that applies names the problem.
      if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) {
        return failure_sentence(ERROR_WINHTTP_SECURE_CERT_REVOKED, 0, target);
      }
      if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
        return failure_sentence(ERROR_WINHTTP_SECURE_INVALID_CA, 0, target);
      }
      if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
        return failure_sentence(ERROR_WINHTTP_SECURE_CERT_CN_INVALID, 0, target);
      }
      if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
        return failure_sentence(ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, 0, target);
      }
      if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) {
        return failure_sentence(ERROR_WINHTTP_SECURE_INVALID_CERT, 0, target);
      }
      if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) {
        return failure_sentence(ERROR_WINHTTP_SECURE_CERT_REV_FAILED, 0, target);
      }
      // Not every WinHTTP says which check failed; the certificate was refused all the same.
      return "SSL certificate problem: the certificate of " + target.host_text + " could not be verified.";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "Out of memory.";
    default:
      return winhttp_message(error);
  }
}

platform::HttpOutcome failed(DWORD error, DWORD secure_flags, const Target& target) {
  return {platform::HttpOutcome::Kind::Failed, failure_sentence(error, secure_flags, target),
          error == ERROR_WINHTTP_CANNOT_CONNECT};
}

std::optional<Target> target_of(const std::string& url) {
  std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
  Target target;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // The fragment is the client's own; it never goes to the server.
  if (const auto hash = target.path.find(L'#'); hash != std::wstring::npos) target.path.erase(hash);
  if (target.path.empty()) target.path = L"/";
  target.host_text = narrow(target.host);
  return target;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// NO_PROXY as curl reads it: "*" for every host; a name matches whole or as a domain suffix, an address only
// whole.
bool bypasses_proxy(const std::string& no_proxy, std::string host) {
  host = lower_ascii(std::move(host));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const bool address =
      host.find(':') != std::string::npos || host.find_first_not_of("0123456789.") == std::string::npos;
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t end = no_proxy.find(',', start);
    if (end == std::string::npos) end = no_proxy.size();
    std::string entry = lower_ascii(no_proxy.substr(start, end - start));
    start = end + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
      entry = entry.substr(1, entry.size() - 2);
    if (host == entry) return true;
    if (!address && host.size() > entry.size() && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The proxy the standard environment variables name for this request, as curl chooses it.
struct EnvironmentProxy {
  bool configured = false;  // some proxy variable is set; otherwise the system's proxy settings apply
  bool direct = false;      // configured, and this host goes without a proxy
  std::wstring server;      // host:port
  std::wstring username, password;
};

std::expected<EnvironmentProxy, std::string> environment_proxy(const Target& target) {
  const wchar_t* scheme_variable = target.secure ? L"https_proxy" : L"http_proxy";
  std::string variable = narrow(scheme_variable);
  std::string value = environment(scheme_variable);
  if (value.empty()) {
    variable = "all_proxy";
    value = environment(L"all_proxy");
  }
  EnvironmentProxy proxy;
  if (value.empty()) return proxy;
  proxy.configured = true;
  if (bypasses_proxy(environment(L"no_proxy"), target.host_text)) {
    proxy.direct = true;
    return proxy;
  }
  if (value.find("://") == std::string::npos) value = "http://" + value;
  const std::optional<common::Url> url = common::parse_absolute_url(value);
  // WinHTTP talks to proxies in plain HTTP (tunnelling https through CONNECT); other kinds it cannot use.
  if (!url || url->scheme != "http" || !url->host || url->host->empty()) {
    return std::unexpected("The proxy set in " + variable + " cannot be used: give it as http://host:port.");
  }
  proxy.server = widen(*url->host + ":" + std::to_string(url->port.value_or(1080)));
  proxy.username = widen(percent_decoded(url->username));
  proxy.password = widen(percent_decoded(url->password));
  return proxy;
}

bool safe_header_text(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// What WinHTTP's callback has recorded, shared between the callback's threads and the calling thread. It
// lives until both the call and the request handle are done with it.
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;  // the request is going out: name lookup, connection and TLS are behind us
  bool sent = false;       // WinHTTP is done with the request body
  bool finished = false;   // the operation in flight has completed (successfully or not)
  DWORD count = 0;         // bytes available or read, for the data operations
  DWORD error = 0;         // set when the operation in flight failed
  DWORD secure_flags = 0;  // which certificate checks failed, when one did
  bool closed = false;     // WinHTTP let go of the request handle
  bool woken = false;      // the stop signal was set
  std::vector<char> buffer = std::vector<char>(kReadBufferBytes);
};

// The context WinHTTP hands back to the callback; it holds the progress until the handle is gone.
struct Anchor {
  std::shared_ptr<Progress> progress;
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* anchor = reinterpret_cast<Anchor*>(context);
  if (anchor == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    std::shared_ptr<Progress> progress = std::move(anchor->progress);
    delete anchor;
    {
      std::lock_guard lock(progress->mutex);
      progress->closed = true;
    }
    progress->changed.notify_all();
    return;
  }
  Progress& p = *anchor->progress;
  {
    std::lock_guard lock(p.mutex);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
        p.connected = true;
        break;
      // The whole request, body included, has been written. Some WinHTTP implementations report the send
      // complete only once the answer starts, so this is the sign that the body is no longer needed.
      case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
        p.sent = true;
        break;
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (info != nullptr) p.secure_flags = *static_cast<DWORD*>(info);
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        p.sent = true;
        p.connected = true;
        p.finished = true;
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        p.finished = true;
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        p.count = info != nullptr ? *static_cast<DWORD*>(info) : 0;
        p.finished = true;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        p.count = length;
        p.finished = true;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        const auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
        p.error = result != nullptr && result->dwError != 0 ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        p.finished = true;
        break;
      }
      default:
        return;
    }
  }
  p.changed.notify_all();
}

// Closes the handle it holds when it goes out of scope.
struct Handle {
  HINTERNET handle = nullptr;
  ~Handle() {
    if (handle != nullptr) WinHttpCloseHandle(handle);
  }
};

// The thread that makes every call on a request handle, one after another. Some WinHTTP implementations
// complete a read at once on the calling thread when data is buffered, and may then block there waiting for
// the next chunk's header; on this thread that wait never holds up the caller, which keeps watching its stop
// signal and timers. Closing the handle goes through here too, after any call still running, so no call is
// ever made with a handle that has been closed (and perhaps reused).
class Caller {
 public:
  Caller() : state_(std::make_shared<State>()) {
    std::thread([state = state_] { run(*state); }).detach();
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;
  // The thread ends once the calls queued so far have been made.
  ~Caller() {
    {
      std::lock_guard lock(state_->mutex);
      state_->quit = true;
    }
    state_->changed.notify_all();
  }

  void post(std::function<void()> call) {
    {
      std::lock_guard lock(state_->mutex);
      state_->calls.push_back(std::move(call));
    }
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> calls;
    bool quit = false;
  };

  static void run(State& state) {
    for (;;) {
      std::function<void()> call;
      {
        std::unique_lock lock(state.mutex);
        state.changed.wait(lock, [&] { return !state.calls.empty() || state.quit; });
        if (state.calls.empty()) return;
        call = std::move(state.calls.front());
        state.calls.pop_front();
      }
      call();
    }
  }

  std::shared_ptr<State> state_;
};

// The limits a transfer is held to; a zero total or idle limit is none.
struct Limits {
  std::chrono::milliseconds connect{};
  std::chrono::milliseconds total{};
  std::chrono::milliseconds idle{};
};

// What answers a proxy that asks who is calling: empty for the student's own Windows sign-in.
struct ProxyLogOn {
  std::wstring username;
  std::wstring password;
};

// NTLM and Negotiate take a challenge and a response.
constexpr int kProxyLogOnRounds = 3;
constexpr std::string_view kProxyRefused =
    "The network's proxy asks for a sign-in that Lumen could not give; ask the network's administrator, or "
    "put "
    "the proxy's user name and password in https_proxy (http://name:password@host:port).";

// One exchange on an open, configured request handle: the request goes out, the head comes in, the body is
// read piece by piece. Each WinHTTP operation starts on the caller thread and is waited for here, against the
// stop signal and the connect, overall and idle limits. Destroying the transfer closes the handle, which
// cancels whatever is in flight, and waits until WinHTTP no longer needs the request body.
class Transfer {
 public:
  Transfer(HINTERNET handle, DWORD_PTR context, std::shared_ptr<Progress> progress, const Target& target,
           Clock::time_point started, const Limits& limits)
      : handle_(handle),
        context_(context),
        progress_(std::move(progress)),
        target_(target),
        started_(started),
        limits_(limits),
        last_activity_(started) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    caller_.post([handle = handle_] { WinHttpCloseHandle(handle); });
    std::unique_lock lock(progress_->mutex);
    progress_->changed.wait(lock, [&] { return progress_->sent || progress_->closed; });
  }

  HttpOutcome run(const HttpRequest& request, const HttpClient::Handlers& handlers, const ProxyLogOn& logon) {
    void* body = request.post && !request.body.empty() ? const_cast<char*>(request.body.data()) : nullptr;
    const DWORD body_size = request.post ? static_cast<DWORD>(request.body.size()) : 0;
    DWORD status = 0;
    for (int round = 0;; ++round) {
      if (auto ended = step([handle = handle_, context = context_, body, body_size] {
            return WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, body_size, body_size,
                                      context);
          })) {
        return *ended;
      }
      if (auto ended = step([handle = handle_] { return WinHttpReceiveResponse(handle, nullptr); }))
        return *ended;

      // WinHTTP answers interim 1xx heads itself; this is the final one. The head is in, so nothing is in
      // flight.
      DWORD status_size = sizeof status;
      if (!WinHttpQueryHeaders(handle_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                               WINHTTP_NO_HEADER_INDEX)) {
        return failed(GetLastError(), 0, target_);
      }
      if (status != HTTP_STATUS_PROXY_AUTH_REQ) break;
      // A proxy that asks again has refused the answer: a name and password are given once, and the Windows
      // sign-in is given the rounds its challenge and response take.
      const bool refused = round == kProxyLogOnRounds || (round > 0 && !logon.username.empty());
      if (refused || !answer_proxy(logon)) return {Kind::Failed, std::string(kProxyRefused)};
    }
    head_seen_ = true;
    last_activity_ = Clock::now();
    if (handlers.on_head && !handlers.on_head(static_cast<int>(status))) return {Kind::Declined, {}};
    return read_body(handlers);
  }

 private:
  using Kind = HttpOutcome::Kind;
  enum class Interrupt { Stopped, Idle, Total, Connect };

  // Sets the answer to a proxy's 407 for the next send: the user name and password of the proxy's address
  // when the environment gave them, otherwise the student's Windows sign-in, which only NTLM and Negotiate
  // carry. The target is the proxy alone: servers never get the sign-in (the request's log-on policy stays
  // high), so a provider's 401 comes back as it is.
  bool answer_proxy(const ProxyLogOn& logon) const {
    DWORD supported = 0, first = 0, target = 0;
    if (!WinHttpQueryAuthSchemes(handle_, &supported, &first, &target) ||
        target != WINHTTP_AUTH_TARGET_PROXY) {
      return false;
    }
    const bool named = !logon.username.empty();
    for (const DWORD scheme : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM,
                               WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_BASIC}) {
      if ((supported & scheme) == 0) continue;
      const bool carries_sign_in =
          scheme == WINHTTP_AUTH_SCHEME_NEGOTIATE || scheme == WINHTTP_AUTH_SCHEME_NTLM;
      if (!named && !carries_sign_in) continue;
      return WinHttpSetCredentials(handle_, WINHTTP_AUTH_TARGET_PROXY, scheme,
                                   named ? logon.username.c_str() : nullptr,
                                   named ? logon.password.c_str() : nullptr, nullptr) != FALSE;
    }
    return false;
  }

  HttpOutcome read_body(const HttpClient::Handlers& handlers) {
    for (;;) {
      if (auto ended = step([handle = handle_] { return WinHttpQueryDataAvailable(handle, nullptr); })) {
        return *ended;
      }
      const DWORD available = count();
      if (available == 0) return {Kind::Complete, {}};

      // The last byte buffered is read on its own: a read that reaches the end of a chunk may wait for the
      // next chunk's header before it completes, and the complete lines before that byte should not wait with
      // it.
      const DWORD wanted = available > 1 ? std::min<DWORD>(available - 1, kReadBufferBytes) : 1;
      char* buffer = progress_->buffer.data();
      if (auto ended = step([handle = handle_, buffer, wanted] {
            return WinHttpReadData(handle, buffer, wanted, nullptr);
          })) {
        return *ended;
      }
      const DWORD read = count();
      if (read == 0) return {Kind::Complete, {}};
      body_bytes_ += read;
      if (handlers.on_body && !handlers.on_body(std::string_view(buffer, read))) return {Kind::Declined, {}};
      // The idle limit counts from when we are ready for more, not from when these bytes arrived.
      last_activity_ = Clock::now();
    }
  }

  // Starts one operation and waits for it. Nullopt when it completed; otherwise how the transfer ends.
  std::optional<HttpOutcome> step(std::function<BOOL()> call) {
    begin(std::move(call));
    if (const std::optional<Interrupt> why = await()) return interrupted(*why);
    std::lock_guard lock(progress_->mutex);
    if (progress_->error == 0) return std::nullopt;
    return failed(progress_->error, progress_->secure_flags, target_);
  }

  // Posts `call` to the caller thread; a call that fails at once finishes the operation with its error.
  void begin(std::function<BOOL()> call) {
    caller_.post([progress = progress_, call = std::move(call)] {
      if (call()) return;
      const DWORD error = GetLastError();
      {
        std::lock_guard lock(progress->mutex);
        progress->error = error != 0 ? error : ERROR_WINHTTP_INTERNAL_ERROR;
        progress->finished = true;
      }
      progress->changed.notify_all();
    });
  }

  // Waits for the operation in flight, or for the stop signal or the nearest limit.
  std::optional<Interrupt> await() {
    std::unique_lock lock(progress_->mutex);
    for (;;) {
      if (progress_->woken) return Interrupt::Stopped;
      if (progress_->finished) {
        progress_->finished = false;
        return std::nullopt;
      }
      std::optional<Clock::time_point> deadline;
      std::optional<Interrupt> expiry;
      const auto consider = [&](Clock::time_point when, Interrupt what) {
        if (!deadline || when < *deadline) {
          deadline = when;
          expiry = what;
        }
      };
      if (!progress_->connected) consider(started_ + limits_.connect, Interrupt::Connect);
      if (limits_.total.count() > 0) consider(started_ + limits_.total, Interrupt::Total);
      if (head_seen_ && limits_.idle.count() > 0) consider(last_activity_ + limits_.idle, Interrupt::Idle);
      if (!deadline) {
        progress_->changed.wait(lock);
      } else if (progress_->changed.wait_until(lock, *deadline) == std::cv_status::timeout &&
                 !progress_->woken && !progress_->finished) {
        return expiry;
      }
    }
  }

  HttpOutcome interrupted(Interrupt why) const {
    switch (why) {
      case Interrupt::Stopped:
        return {Kind::Stopped, {}};
      case Interrupt::Idle:
        return {Kind::IdleTimeout, {}};
      case Interrupt::Total: {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
        return {Kind::Failed, "Operation timed out after " + std::to_string(elapsed.count()) +
                                  " milliseconds with " + std::to_string(body_bytes_) + " bytes received."};
      }
      case Interrupt::Connect:
        break;
    }
    return {Kind::Failed, "Failed to connect to " + target_.host_text + " port " +
                              std::to_string(target_.port) + " after " +
                              std::to_string(limits_.connect.count()) + " ms: Timeout was reached."};
  }

  // The byte count the last data operation reported.
  DWORD count() const {
    std::lock_guard lock(progress_->mutex);
    return progress_->count;
  }

  const HINTERNET handle_;
  const DWORD_PTR context_;
  const std::shared_ptr<Progress> progress_;
  const Target& target_;
  const Clock::time_point started_;
  const Limits limits_;
  Caller caller_;
  uint64_t body_bytes_ = 0;
  bool head_seen_ = false;
  Clock::time_point last_activity_;
};

// Sets what every request carries on `handle`; the error of the first setting refused, if any.
std::optional<DWORD> configure(HINTERNET handle, const std::wstring& headers,
                               std::chrono::milliseconds connect_timeout) {
  // A 3xx is the server's answer, not an instruction, and cookies have no place here. Certificate checks are
  // left as they are: no SECURITY_FLAG_IGNORE_* is ever set.
  DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  if (!WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled))
    return GetLastError();
  // A server that asks for a Windows log-on never gets the user's own credentials: a 401 comes back as it is.
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  if (!WinHttpSetOption(handle, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon)) return GetLastError();
  // Connecting is bounded by the transfer's own timer (it covers the name lookup and TLS as well); waiting
  // for the head has no limit but stop, and quiet spells in the body are the caller's idle limit. WinHTTP's
  // own receive timeout (30 s by default) would cut a slow local model short.
  const int connect_ms = static_cast<int>(connect_timeout.count());
  if (!WinHttpSetTimeouts(handle, connect_ms, connect_ms, 0, 0)) return GetLastError();
  if (!headers.empty() &&
      !WinHttpAddRequestHeaders(handle, headers.c_str(), static_cast<DWORD>(headers.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return GetLastError();
  }
  return std::nullopt;
}

}  // namespace

struct HttpClient::Handles {
  HINTERNET session = nullptr;
  std::chrono::milliseconds connect_timeout{};
  std::chrono::milliseconds total_timeout{};
  ~Handles() {
    if (session != nullptr) WinHttpCloseHandle(session);
  }
};

std::expected<HttpClient, std::string> HttpClient::create(std::chrono::milliseconds connect_timeout,
                                                          std::chrono::milliseconds total_timeout) {
  auto handles = std::make_unique<Handles>();
  const std::wstring agent = widen(kUserAgent);
  // The system's proxy settings (and its automatic configuration) where Windows offers them in one step;
  // older systems refuse the access type, and then take the configured default proxy.
  handles->session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (handles->session == nullptr) {
    handles->session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  if (handles->session == nullptr)
    return std::unexpected(std::string("The HTTP client could not be started."));
  handles->connect_timeout = connect_timeout;
  handles->total_timeout = total_timeout;
  return HttpClient(std::move(handles));
}

HttpClient::HttpClient(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

HttpOutcome HttpClient::perform(const HttpRequest& request, common::StopSignal* stop,
                                std::chrono::milliseconds idle_timeout, const Handlers& handlers) {
  using Kind = HttpOutcome::Kind;
  const Clock::time_point started = Clock::now();

  const std::optional<Target> target = target_of(request.url);
  if (!target) return {Kind::Failed, "The address is not a valid http or https URL."};
  std::wstring headers;
  for (const Header& header : request.headers) {
    // A line break inside a header would start a header (or a request) of its own.
    if (!safe_header_text(header.name) || !safe_header_text(header.value)) {
      return {Kind::Failed, "A request header holds a line break, so the request was not sent."};
    }
    headers += widen(header.name + ": " + header.value + "\r\n");
  }
  std::expected<EnvironmentProxy, std::string> proxy = environment_proxy(*target);
  if (!proxy) return {Kind::Failed, std::move(proxy.error())};
  if (request.post && request.body.size() > MAXDWORD)
    return {Kind::Failed, "The request is too large to send."};

  // A proxy named in the environment (or the environment's word that this host goes direct) is set on a
  // session of this request's own: Windows takes a proxy option on the request too, but not every WinHTTP
  // does.
  HINTERNET session = handles_->session;
  Handle own_session;
  if (proxy->configured) {
    const std::wstring agent = widen(kUserAgent);
    own_session.handle =
        proxy->direct ? WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                      : WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy->server.c_str(),
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (own_session.handle == nullptr) return failed(GetLastError(), 0, *target);
    session = own_session.handle;
  }
  Handle connection{WinHttpConnect(session, target->host.c_str(), target->port, 0)};
  if (connection.handle == nullptr) return failed(GetLastError(), 0, *target);
  // The path goes out as the URL spells it, as the Linux client sends it.
  const DWORD open_flags = (target->secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                           WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  HINTERNET handle =
      WinHttpOpenRequest(connection.handle, request.post ? L"POST" : L"GET", target->path.c_str(), nullptr,
                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, open_flags);
  if (handle == nullptr) return failed(GetLastError(), 0, *target);

  auto progress = std::make_shared<Progress>();
  auto* anchor = new Anchor{progress};
  // Until the callback is set, WinHTTP will not hand the anchor back when the handle closes.
  const auto fail_unanchored = [&](DWORD error) -> HttpOutcome {
    WinHttpCloseHandle(handle);
    delete anchor;
    return failed(error, 0, *target);
  };
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(anchor);
  if (!WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    return fail_unanchored(GetLastError());
  }
  if (WinHttpSetStatusCallback(handle, on_status, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    return fail_unanchored(GetLastError());
  }
  if (const std::optional<DWORD> error = configure(handle, headers, handles_->connect_timeout)) {
    WinHttpCloseHandle(handle);
    return failed(*error, 0, *target);
  }

  const uint64_t waker = stop == nullptr ? 0 : stop->on_set([progress] {
    {
      std::lock_guard lock(progress->mutex);
      progress->woken = true;
    }
    progress->changed.notify_all();
  });
  HttpOutcome outcome;
  {
    Transfer transfer(handle, context, progress, *target, started,
                      {handles_->connect_timeout, handles_->total_timeout, idle_timeout});
    outcome = transfer.run(request, handlers, {proxy->username, proxy->password});
  }
  if (stop != nullptr) stop->forget(waker);
  return outcome;
}

}  // namespace lumen::platform
