// A stand-in for the WebView2 Runtime's client library (EmbeddedBrowserWebView.dll), for the end-to-end tests
// of lumen.exe under Wine. It implements the WebView2 interfaces the host calls, from the host's own
// declarations, and hands the page's side to a test driver on 127.0.0.1 (port in LUMEN_STANDIN_PORT): the
// driver sees what the host injects, navigates to and posts, and acts as the page by fetching through the
// host's resource handler and sending web messages. Because the runtime lives inside lumen.exe, it also
// answers the driver's questions about the process's own window, tray menu, hot keys and credentials. The
// driver may also hand the page's side on to a real Chromium (chromium_webview.py), which then fetches, posts
// and receives as the page.
//
// Frames both ways: "<kind> <payload length>\n<payload>", payloads in UTF-8.
// LUMEN_STANDIN_FAIL makes one step of the start fail: environment, controller, controller-empty (success
// reported without a controller), script or script-late (the failure reported through the completion handler
// instead of the call's result).
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <wincred.h>
// clang-format on

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Has to be defined before the include below: interface slots the header declares through this
// macro then get a body that returns E_NOTIMPL, while still taking their place in the vtable.
#define LUMEN_WV2_SLOT(name)                 \
  virtual HRESULT STDMETHODCALLTYPE name() { \
    return E_NOTIMPL;                        \
  }
#include "platform/windows/webview2_api.h"

namespace {

using namespace lumen::platform::windows::wv2;

// Tells the runner window that lparam carries a boxed function. on_ui posts it and runner_proc
// consumes it.
constexpr UINT kRunMessage = WM_APP + 40;

// Text.

std::string utf8(std::wstring_view text) {
  // The conversion call treats a length of zero as an error, so empty text is answered before it.
  if (text.empty()) return {};
  // The first call only measures and the second fills. The length is passed explicitly, so no
  // terminator is counted: a single U+00E9 gives n = 2.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  // Measures, then fills, as utf8 does in the other direction. A four-byte character such as
  // U+1F600 becomes two UTF-16 units, so n counts units and not characters.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// By COM convention the receiver frees a returned string with CoTaskMemFree, so it must come from
// CoTaskMemAlloc. The extra unit holds the terminator: three characters take 8 bytes.
LPWSTR co_string(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out != nullptr) memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return out;
}

// An unset variable gives an empty string, which equals none of the step names, so every step
// succeeds.
std::string failing_step() {
  const char* value = std::getenv("LUMEN_STANDIN_FAIL");
  return value == nullptr ? std::string() : std::string(value);
}

// The driver's connection.

SOCKET g_socket = INVALID_SOCKET;
// Both the UI thread and the driver thread send frames. Holding this for a whole frame keeps the
// bytes of two frames from mixing.
std::mutex g_send_lock;
HWND g_runner = nullptr;  // a message-only window on the UI thread

// The length counts payload bytes, not characters, and an empty payload still gets its header, as
// in "focus 0\n". Without a connection the frame is dropped, and a failed send ends the attempt
// without telling the caller.
void send_frame(std::string_view kind, std::string_view payload) {
  std::lock_guard lock(g_send_lock);
  if (g_socket == INVALID_SOCKET) return;
  std::string frame(kind);
  frame += ' ';
  frame += std::to_string(payload.size());
  frame += '\n';
  frame += payload;
  size_t sent = 0;
  // send may accept only part of the buffer, so the loop continues from the first unsent byte.
  while (sent < frame.size()) {
    const int n = send(g_socket, frame.data() + sent, static_cast<int>(frame.size() - sent), 0);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// recv may return fewer bytes than asked for, so this repeats until size is reached. A closed
// connection (0) or an error (negative) returns false, which in the end stops serve_driver.
bool receive_exact(char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    const int n = recv(g_socket, out + got, static_cast<int>(size - got), 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool receive_frame(std::string& kind, std::string& payload) {
  std::string head;
  char c = 0;
  // The header is read one byte at a time because its length is unknown, and a larger read could
  // swallow the start of the payload.
  while (true) {
    if (!receive_exact(&c, 1)) return false;
    if (c == '\n') break;
    head += c;
  }
  // Splits at the last space: "inspect 0" gives the kind "inspect" and an empty payload, for which
  // nothing more is read. A header without a space ends the conversation.
  const size_t space = head.rfind(' ');
  if (space == std::string::npos) return false;
  kind = head.substr(0, space);
  payload.assign(std::strtoul(head.c_str() + space + 1, nullptr, 10), '\0');
  return payload.empty() || receive_exact(payload.data(), payload.size());
}

// The thread that started the environment: WebView2's objects belong to it, and a call from any other thread
// is refused (and reported to the driver, which fails the test) instead of working by luck as it may here.
DWORD g_ui_thread = 0;

bool on_owning_thread(const char* method) {
  if (GetCurrentThreadId() == g_ui_thread) return true;
  send_frame("wrong-thread", method);
  return false;
}

#define LUMEN_STANDIN_UI_ONLY(method) \
  if (!on_owning_thread(#method)) return RPC_E_WRONG_THREAD

// Work for the UI thread, where WebView2 calls its handlers.
void on_ui(std::function<void()> work) {
  // A message parameter can carry only a pointer, so the function moves to the heap. A successful
  // post hands ownership to runner_proc; if the post fails, the box is deleted here and the work
  // does not run.
  auto* boxed = new std::function<void()>(std::move(work));
  if (!PostMessageW(g_runner, kRunMessage, 0, reinterpret_cast<LPARAM>(boxed))) delete boxed;
}

LRESULT CALLBACK runner_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunMessage) {
    // Takes over the box from on_ui, so it is freed once the work has run.
    std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
    (*work)();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// COM objects.

template <typename... Interfaces>
class Object : public Interfaces... {
 public:
  // Release deletes through this class, so the destructor must be virtual for a derived one to
  // run, such as the one in Objects that releases its files.
  virtual ~Object() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Shared body of the QueryInterface methods. IUnknown is answered with self, other ids only if
  // they are listed in more; an unlisted id leaves *out null and returns E_NOINTERFACE. A
  // reference is added only on success, since the caller must release what it receives.
  HRESULT answer(REFIID riid, void** out, IUnknown* self,
                 std::initializer_list<std::pair<const GUID*, void*>> more) {
    *out = nullptr;
    if (IsEqualIID(riid, IID_IUnknown)) *out = self;
    for (const auto& [iid, pointer] : more) {
      if (IsEqualIID(riid, *iid)) *out = pointer;
    }
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }

 private:
  // Starts at one, which is the creator's own reference. Whoever calls new must hand that
  // reference on or release it, or the object stays alive.
  std::atomic<ULONG> refs_{1};
};

// Holds one reference to a COM object. Constructing from a pointer adds a reference, which suits
// pointers the host passes in. Assigning p directly adds none, which suits a fresh object: its
// count is already 1, and the destructor gives that one back.
template <typename T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* q) : p(q) {
    if (p != nullptr) p->AddRef();
  }
  Ref(const Ref& o) : Ref(o.p) {}
  // The old pointer ends up in copy and is released when copy goes out of scope, after the new one
  // has gained its reference. Assigning a Ref to itself therefore works.
  Ref& operator=(const Ref& o) {
    Ref copy(o);
    std::swap(p, copy.p);
    return *this;
  }
  ~Ref() {
    if (p != nullptr) p->Release();
  }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

class Settings final : public Object<ICoreWebView2Settings3> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return answer(riid, out, static_cast<ICoreWebView2Settings*>(this),
                  {{&kIID_Settings3, static_cast<ICoreWebView2Settings3*>(this)}});
  }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL v) override {
    LUMEN_STANDIN_UI_ONLY(put_AreBrowserAcceleratorKeysEnabled);
    return put("AreBrowserAcceleratorKeysEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override {
    LUMEN_STANDIN_UI_ONLY(put_IsWebMessageEnabled);
    return put("IsWebMessageEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) override {
    LUMEN_STANDIN_UI_ONLY(put_AreDefaultScriptDialogsEnabled);
    return put("AreDefaultScriptDialogsEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override {
    LUMEN_STANDIN_UI_ONLY(put_IsStatusBarEnabled);
    return put("IsStatusBarEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override {
    LUMEN_STANDIN_UI_ONLY(put_AreDevToolsEnabled);
    return put("AreDevToolsEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override {
    LUMEN_STANDIN_UI_ONLY(put_AreDefaultContextMenusEnabled);
    return put("AreDefaultContextMenusEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override {
    LUMEN_STANDIN_UI_ONLY(put_AreHostObjectsAllowed);
    return put("AreHostObjectsAllowed", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override {
    LUMEN_STANDIN_UI_ONLY(put_IsZoomControlEnabled);
    return put("IsZoomControlEnabled", v);
  }

 private:
  // Settings stores no values; the driver learns of each one from a frame such as
  // "IsStatusBarEnabled=0".
  static HRESULT put(const char* name, BOOL value) {
    send_frame("setting", std::string(name) + "=" + (value ? "1" : "0"));
    return S_OK;
  }
};

class Request final : public Object<ICoreWebView2WebResourceRequest> {
 public:
  Request(std::wstring method, std::wstring uri) : method_(std::move(method)), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return answer(riid, out, this, {});
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    LUMEN_STANDIN_UI_ONLY(get_Uri);
    *uri = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    LUMEN_STANDIN_UI_ONLY(get_Method);
    *method = co_string(method_);
    return S_OK;
  }

 private:
  std::wstring method_, uri_;
};

// The host sees this only as an interface pointer, while CreateWebResourceResponse fills the
// public fields and View::fetch reads them directly.
class Response final : public Object<ICoreWebView2WebResourceResponse> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return answer(riid, out, this, {});
  }
  int status = 0;
  std::string reason, headers, body;
};

class ResourceArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceArgs(Request* request) : request_(request) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return answer(riid, out, this, {});
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    LUMEN_STANDIN_UI_ONLY(get_Request);
    request_->AddRef();
    *request = request_.p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    LUMEN_STANDIN_UI_ONLY(put_Response);
    response_ = Ref<Response>(static_cast<Response*>(response));
    return S_OK;
  }
  Ref<Response> response_;

 private:
  Ref<Request> request_;
};

// Files dropped on the page travel with the message as file objects carrying their paths.
class File final : public Object<ICoreWebView2File> {
 public:
  explicit File(std::wstring path) : path_(std::move(path)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return answer(riid, out, this, {{&kIID_File, static_cast<ICoreWebView2File*>(this)}});
  }
  HRESULT STDMETHODCALLTYPE get_Path(LPWSTR* path) override {
    LUMEN_STANDIN_UI_ONLY(get_Path);
    *path = co_string(path_);
    return S_OK;
  }

 private:
  std::wstring path_;
};

class Objects final : public Object<ICoreWebView2ObjectCollectionView> {
 public:
  explicit Objects(const std::vector<std::wstring>& paths) {
    for (const auto& path : paths) files_.push_back(new File(path));
  }
  ~Objects() override {
    for (File* file : files_) file->Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return answer(riid, out, this, {});
  }
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* count) override {
    LUMEN_STANDIN_UI_ONLY(get_Count);
    *count = static_cast<UINT32>(files_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, IUnknown** value) override {
    LUMEN_STANDIN_UI_ONLY(GetValueAtIndex);
    if (index >= files_.size()) return E_INVALIDARG;
    files_[index]->AddRef();
    *value = files_[index];
    return S_OK;
  }

 private:
  std::vector<File*> files_;
};

class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs2> {
 public:
  MessageArgs(std::wstring source, std::wstring text, std::vector<std::wstring> files, bool is_string = true)
      : source_(std::move(source)), text_(std::move(text)), files_(std::move(files)), is_string_(is_string) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return answer(riid, out, this, {{&kIID_WebMessageReceivedEventArgs2, this}});
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    LUMEN_STANDIN_UI_ONLY(get_Source);
    *source = co_string(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) override {
    LUMEN_STANDIN_UI_ONLY(TryGetWebMessageAsString);
    // As the runtime answers for a message the page posted as anything but a string.
    if (!is_string_) {
      *message = nullptr;
      return E_INVALIDARG;
    }
    *message = co_string(text_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AdditionalObjects(ICoreWebView2ObjectCollectionView** objects) override {
    LUMEN_STANDIN_UI_ONLY(get_AdditionalObjects);
    *objects = new Objects(files_);
    return S_OK;
  }

 private:
  std::wstring source_, text_;
  std::vector<std::wstring> files_;
  bool is_string_;
};

class NavigationArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit NavigationArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return answer(riid, out, this, {});
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    LUMEN_STANDIN_UI_ONLY(get_Uri);
    *uri = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    LUMEN_STANDIN_UI_ONLY(put_Cancel);
    cancelled = cancel != FALSE;
    return S_OK;
  }
  bool cancelled = false;

 private:
  std::wstring uri_;
};

class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return answer(riid, out, this, {});
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    LUMEN_STANDIN_UI_ONLY(put_Handled);
    handled = value != FALSE;
    return S_OK;
  }
  bool handled = false;
};

class ProcessFailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(int kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return answer(riid, out, this, {});
  }
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) override {
    LUMEN_STANDIN_UI_ONLY(get_ProcessFailedKind);
    *kind = kind_;
    return S_OK;
  }

 private:
  int kind_;
};

class View final : public Object<ICoreWebView2> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return answer(riid, out, this, {});
  }
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    LUMEN_STANDIN_UI_ONLY(get_Settings);
    *settings = new Settings();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    LUMEN_STANDIN_UI_ONLY(get_Source);
    *uri = co_string(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    LUMEN_STANDIN_UI_ONLY(Navigate);
    std::wstring target(uri);
    // As the real runtime does, the navigation happens later and asks the host first.
    on_ui([this, target] {
      if (starting(target)) {
        source_ = target;
        send_frame("navigate", utf8(target));
      } else {
        send_frame("cancelled", utf8(target));
      }
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken* token) override {
    LUMEN_STANDIN_UI_ONLY(add_ProcessFailed);
    process_failed_ = Ref(handler);
    token->value = 5;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    LUMEN_STANDIN_UI_ONLY(Reload);
    send_frame("reload", utf8(source_));
    // The same document again, asked for as any navigation is.
    Navigate(std::wstring(source_).c_str());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    LUMEN_STANDIN_UI_ONLY(add_NavigationStarting);
    navigation_ = Ref(handler);
    token->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    LUMEN_STANDIN_UI_ONLY(AddScriptToExecuteOnDocumentCreated);
    if (failing_step() == "script") return E_ACCESSDENIED;
    send_frame("script", utf8(script));
    Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
    const HRESULT result = failing_step() == "script-late" ? E_OUTOFMEMORY : S_OK;
    on_ui([done, result] { done->Invoke(result, SUCCEEDED(result) ? L"1" : nullptr); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    LUMEN_STANDIN_UI_ONLY(PostWebMessageAsJson);
    send_frame("post", utf8(json));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    LUMEN_STANDIN_UI_ONLY(add_WebMessageReceived);
    message_ = Ref(handler);
    token->value = 2;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    LUMEN_STANDIN_UI_ONLY(add_NewWindowRequested);
    new_window_ = Ref(handler);
    token->value = 3;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
    LUMEN_STANDIN_UI_ONLY(add_WebResourceRequested);
    resource_ = Ref(handler);
    token->value = 4;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext context) override {
    LUMEN_STANDIN_UI_ONLY(AddWebResourceRequestedFilter);
    filters_.emplace_back(uri);
    send_frame("filter", utf8(uri) + " " + std::to_string(static_cast<int>(context)));
    return S_OK;
  }

  // The page's side, driven by the test.
  void fail(int kind) {
    if (!process_failed_) return;
    Ref<ProcessFailedArgs> args;
    args.p = new ProcessFailedArgs(kind);
    process_failed_->Invoke(this, args.p);
  }
  bool starting(const std::wstring& uri) {
    if (!navigation_) return true;
    Ref<NavigationArgs> args;
    args.p = new NavigationArgs(uri);
    navigation_->Invoke(this, args.p);
    return !args->cancelled;
  }
  bool open_window() {
    if (!new_window_) return false;
    Ref<NewWindowArgs> args;
    args.p = new NewWindowArgs();
    new_window_->Invoke(this, args.p);
    return args->handled;
  }
  void message(const std::wstring& source, const std::wstring& text, const std::vector<std::wstring>& files,
               bool is_string = true) {
    if (!message_) return;
    Ref<MessageArgs> args;
    args.p = new MessageArgs(source, text, files, is_string);
    message_->Invoke(this, args.p);
  }
  std::string fetch(const std::wstring& method, const std::wstring& uri) {
    bool filtered = false;
    for (const auto& filter : filters_) {
      // Filters are "<prefix>*".
      if (!filter.empty() && filter.back() == L'*' &&
          uri.compare(0, filter.size() - 1, filter, 0, filter.size() - 1) == 0) {
        filtered = true;
      }
    }
    if (!filtered || !resource_) return "unfiltered";
    Ref<Request> request;
    request.p = new Request(method, uri);
    Ref<ResourceArgs> args;
    args.p = new ResourceArgs(request.p);
    resource_->Invoke(this, args.p);
    if (!args->response_) return "none";
    const Response& r = *args->response_.p;
    return std::to_string(r.status) + " " + r.reason + "\n" + r.headers + "\n\n" + r.body;
  }

 private:
  std::wstring source_;
  Ref<ICoreWebView2ProcessFailedEventHandler> process_failed_;
  Ref<ICoreWebView2NavigationStartingEventHandler> navigation_;
  Ref<ICoreWebView2WebMessageReceivedEventHandler> message_;
  Ref<ICoreWebView2NewWindowRequestedEventHandler> new_window_;
  Ref<ICoreWebView2WebResourceRequestedEventHandler> resource_;
  std::vector<std::wstring> filters_;
};

View* g_view = nullptr;
HWND g_parent = nullptr;
class Controller;
Controller* g_controller = nullptr;  // the latest, kept for the driver

// The rasterization scale the controller reports: the display's DPI scale times the text size, which Wine
// does not have; LUMEN_STANDIN_SCALE gives it, and the driver changes it.
double g_rasterization_scale = 1.0;

class Controller final : public Object<ICoreWebView2Controller3> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return answer(riid, out, static_cast<ICoreWebView2Controller*>(this),
                  {{&kIID_Controller2, static_cast<ICoreWebView2Controller2*>(this)},
                   {&kIID_Controller3, static_cast<ICoreWebView2Controller3*>(this)}});
  }
  HRESULT STDMETHODCALLTYPE get_RasterizationScale(double* scale) override {
    LUMEN_STANDIN_UI_ONLY(get_RasterizationScale);
    *scale = g_rasterization_scale;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_RasterizationScaleChanged(
      ICoreWebView2RasterizationScaleChangedEventHandler* handler, EventRegistrationToken* token) override {
    LUMEN_STANDIN_UI_ONLY(add_RasterizationScaleChanged);
    scale_changed_ = Ref(handler);
    token->value = 6;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    LUMEN_STANDIN_UI_ONLY(Close);
    send_frame("closed", "");
    return S_OK;
  }
  // The driver's side: the student changed the text size, or the window moved to a display of another DPI.
  void change_scale(double scale) {
    g_rasterization_scale = scale;
    send_frame("raster-scale", std::to_string(scale));
    if (scale_changed_) scale_changed_->Invoke(this, nullptr);
  }

 private:
  Ref<ICoreWebView2RasterizationScaleChangedEventHandler> scale_changed_;

 public:
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    LUMEN_STANDIN_UI_ONLY(put_IsVisible);
    send_frame("visible", visible ? "1" : "0");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT b) override {
    LUMEN_STANDIN_UI_ONLY(put_Bounds);
    send_frame("bounds", std::to_string(b.left) + " " + std::to_string(b.top) + " " +
                             std::to_string(b.right) + " " + std::to_string(b.bottom));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(int) override {
    LUMEN_STANDIN_UI_ONLY(MoveFocus);
    send_frame("focus", "");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    LUMEN_STANDIN_UI_ONLY(NotifyParentWindowPositionChanged);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    LUMEN_STANDIN_UI_ONLY(get_CoreWebView2);
    g_view->AddRef();
    *view = g_view;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color c) override {
    LUMEN_STANDIN_UI_ONLY(put_DefaultBackgroundColor);
    send_frame("background", std::to_string(c.A) + " " + std::to_string(c.R) + " " + std::to_string(c.G) +
                                 " " + std::to_string(c.B));
    return S_OK;
  }
};

class Environment final : public Object<ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return answer(riid, out, this, {});
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    LUMEN_STANDIN_UI_ONLY(CreateCoreWebView2Controller);
    if (failing_step() == "controller") return E_ACCESSDENIED;
    g_parent = parent;
    Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
    if (failing_step() == "controller-empty") {
      on_ui([done] { done->Invoke(S_OK, nullptr); });
      return S_OK;
    }
    char window_class[64] = {};
    GetClassNameA(parent, window_class, sizeof window_class);
    send_frame("controller", window_class);
    // What the engine paints before the host can set a background: the colour the environment asks for.
    wchar_t initial[16] = {};
    const DWORD length = GetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", initial, 16);
    send_frame("initial-background", length == 0 || length >= 16 ? "unset" : utf8(initial));
    send_frame("raster-scale", std::to_string(g_rasterization_scale));
    on_ui([done] {
      g_controller = new Controller();
      g_view = new View();
      done->Invoke(S_OK, g_controller);
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                      LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    LUMEN_STANDIN_UI_ONLY(CreateWebResourceResponse);
    auto* response = new Response();
    response->status = status;
    response->reason = utf8(reason != nullptr ? reason : L"");
    response->headers = utf8(headers != nullptr ? headers : L"");
    if (content != nullptr) {
      char buffer[16384];
      ULONG got = 0;
      while (SUCCEEDED(content->Read(buffer, sizeof buffer, &got)) && got > 0)
        response->body.append(buffer, got);
    }
    *out = response;
    return S_OK;
  }
};

// What the driver can ask about the process.

std::string json_rect(const RECT& r) {
  // Four 32-bit values of at most 11 characters, three commas, two brackets and the terminator
  // need 50 bytes, so 64 are enough.
  char text[64];
  std::snprintf(text, sizeof text, "[%ld,%ld,%ld,%ld]", r.left, r.top, r.right, r.bottom);
  return text;
}

std::string inspect_window() {
  RECT rect{};
  GetWindowRect(g_parent, &rect);
  // GetWindowRgn copies into a region that must already exist, so an empty one is created first.
  HRGN region = CreateRectRgn(0, 0, 0, 0);
  const int kind = GetWindowRgn(g_parent, region);
  RECT box{};
  GetRgnBox(region, &box);
  DeleteObject(region);
  const LONG_PTR ex_style = GetWindowLongPtrW(g_parent, GWL_EXSTYLE);
  // The region is given only when it is a single rectangle, in coordinates relative to the window
  // rather than the screen. A window without a region, or with a more complex one, yields null.
  return "{\"rect\":" + json_rect(rect) + ",\"region\":" + (kind == SIMPLEREGION ? json_rect(box) : "null") +
         ",\"visible\":" + (IsWindowVisible(g_parent) ? "true" : "false") +
         ",\"topmost\":" + ((ex_style & WS_EX_TOPMOST) ? "true" : "false") +
         ",\"toolwindow\":" + ((ex_style & WS_EX_TOOLWINDOW) ? "true" : "false") + ",\"screen\":[" +
         std::to_string(GetSystemMetrics(SM_CXSCREEN)) + "," + std::to_string(GetSystemMetrics(SM_CYSCREEN)) +
         "]}";
}

// A chord is free when this process can take it for a moment.
std::string hotkey_state(const std::string& spec) {
  // The spec is two decimal numbers, modifiers and then key: "6 32" is Ctrl (2) plus Shift (4)
  // with the space bar.
  const UINT modifiers = std::strtoul(spec.c_str(), nullptr, 10);
  const UINT key = std::strtoul(spec.c_str() + spec.find(' ') + 1, nullptr, 10);
  if (RegisterHotKey(nullptr, 0xBEEF, modifiers | MOD_NOREPEAT, key)) {
    // Given back at once, or the probe itself would hold the chord and the next registration would
    // fail.
    UnregisterHotKey(nullptr, 0xBEEF);
    return "free";
  }
  return "taken " + std::to_string(GetLastError());
}

std::string read_credential(const std::string& target) {
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(wide(target).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    return "missing " + std::to_string(GetLastError());
  }
  // The blob's size is in bytes and it carries no terminator, so the length is passed explicitly:
  // 12 bytes make 6 characters.
  std::wstring blob(reinterpret_cast<const wchar_t*>(credential->CredentialBlob),
                    credential->CredentialBlobSize / sizeof(wchar_t));
  // Persist is read from memory that CredFree releases, so the answer is built first.
  std::string out = "persist=" + std::to_string(credential->Persist) + "\n" + utf8(blob);
  CredFree(credential);
  return out;
}

// The tray menu runs its own modal loop on the UI thread; work posted to this thread still runs inside it.
void read_tray_menu(int choose, int tries) {
  HWND menu = FindWindowW(L"#32768", nullptr);
  if (menu == nullptr || !IsWindowVisible(menu)) {
    if (tries <= 0) {
      send_frame("menu-error", "no menu opened");
      return;
    }
    // Retries by posting itself instead of looping, so the UI thread returns to its message loop
    // between attempts and the menu can open. The 100 tries from open_tray_menu, 20 ms apart,
    // allow about two seconds.
    on_ui([choose, tries] {
      Sleep(20);
      read_tray_menu(choose, tries - 1);
    });
    return;
  }
  HMENU handle = reinterpret_cast<HMENU>(SendMessageW(menu, MN_GETHMENU, 0, 0));
  std::string labels;
  const int count = GetMenuItemCount(handle);
  for (int i = 0; i < count; ++i) {
    wchar_t label[128] = {};
    GetMenuStringW(handle, static_cast<UINT>(i), label, 128, MF_BYPOSITION);
    // Labels are separated by newlines, and an item without text leaves an empty line, so line
    // numbers still match menu positions.
    if (i > 0) labels += '\n';
    labels += utf8(label);
  }
  send_frame("menu", labels);
  // A negative choice only reads the labels. EndMenu then closes the menu, which would otherwise
  // keep its modal loop running.
  if (choose < 0) {
    EndMenu();
    return;
  }
  // Nothing is highlighted at first, so reaching an item takes one more Down than its number:
  // choose 0 posts one Down and choose 2 posts three, followed by Return.
  for (int i = 0; i <= choose; ++i) PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
}

// The host's UI-thread window: hidden and top-level, or message-only in builds that kept it so (whose tray
// icon then never hears TaskbarCreated).
HWND host_ui_window() {
  if (HWND window = FindWindowW(L"LumenUiThread", nullptr)) return window;
  return FindWindowExW(HWND_MESSAGE, nullptr, L"LumenUiThread", nullptr);
}

// Whether the host's tray icon is in the notification area: changing nothing in it succeeds only then.
std::string tray_icon_state() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = host_ui_window();
  data.uID = 1;
  return Shell_NotifyIconW(NIM_MODIFY, &data) ? "present" : "absent";
}

void open_tray_menu(int choose) {
  HWND messages = host_ui_window();
  if (messages == nullptr) {
    send_frame("menu-error", "no message window");
    return;
  }
  // The notification a right click on the icon sends (version 4: the event in the low word).
  PostMessageW(messages, WM_APP + 2, 0, MAKELPARAM(WM_CONTEXTMENU, 1));
  on_ui([choose] { read_tray_menu(choose, 100); });
}

void serve_driver() {
  std::string kind, payload;
  while (receive_frame(kind, payload)) {
    if (kind == "fetch") {
      const size_t space = payload.find(' ');
      const std::wstring method = wide(payload.substr(0, space)), uri = wide(payload.substr(space + 1));
      on_ui([method, uri] { send_frame("response", g_view ? g_view->fetch(method, uri) : "no view"); });
    } else if (kind == "message") {
      // Lines: the sending document's address, the message, then the paths of any files sent with it.
      std::vector<std::wstring> lines;
      size_t at = 0;
      for (size_t end; (end = payload.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(wide(payload.substr(at, end - at)));
      }
      lines.push_back(wide(payload.substr(at)));
      if (lines.size() < 2) continue;
      std::vector<std::wstring> files(lines.begin() + 2, lines.end());
      on_ui([source = lines[0], text = lines[1], files] {
        if (g_view) g_view->message(source, text, files);
      });
    } else if (kind == "web-message") {
      // A message a real page posted, relayed: the document's address, "string" or "json" (what the page
      // posted), the number of files sent with it, their paths, then the message itself, which may hold line
      // breaks.
      std::vector<std::string> head;
      size_t at = 0;
      for (size_t end; head.size() < 3 && (end = payload.find('\n', at)) != std::string::npos; at = end + 1) {
        head.push_back(payload.substr(at, end - at));
      }
      if (head.size() < 3) continue;
      std::vector<std::wstring> files;
      for (unsigned long n = std::strtoul(head[2].c_str(), nullptr, 10); n > 0; --n) {
        const size_t end = payload.find('\n', at);
        if (end == std::string::npos) break;
        files.push_back(wide(payload.substr(at, end - at)));
        at = end + 1;
      }
      on_ui(
          [source = wide(head[0]), is_string = head[1] == "string", text = wide(payload.substr(at)), files] {
            if (g_view) g_view->message(source, text, files, is_string);
          });
    } else if (kind == "navigation") {
      const std::wstring uri = wide(payload);
      on_ui([uri] { send_frame("navigation", g_view && g_view->starting(uri) ? "allowed" : "cancelled"); });
    } else if (kind == "new-window") {
      on_ui([] { send_frame("new-window", g_view && g_view->open_window() ? "handled" : "open"); });
    } else if (kind == "inspect") {
      on_ui([] { send_frame("window", inspect_window()); });
    } else if (kind == "hotkey") {
      on_ui([payload] { send_frame("hotkey", hotkey_state(payload)); });
    } else if (kind == "credential") {
      send_frame("credential", read_credential(payload));
    } else if (kind == "credential-delete") {
      const bool deleted = CredDeleteW(wide(payload).c_str(), CRED_TYPE_GENERIC, 0) != FALSE;
      send_frame("credential-delete", deleted ? "deleted" : "missing " + std::to_string(GetLastError()));
    } else if (kind == "press") {
      // What Windows posts when a registered chord is pressed: the chord's id, its modifiers and key.
      const int id = std::atoi(payload.c_str());
      HWND messages = host_ui_window();
      PostMessageW(messages, WM_HOTKEY, static_cast<WPARAM>(id),
                   MAKELPARAM(MOD_CONTROL | MOD_SHIFT, VK_SPACE));
    } else if (kind == "tray") {
      const int choose = std::atoi(payload.c_str());
      on_ui([choose] { open_tray_menu(choose); });
    } else if (kind == "process-failed") {
      // "<kind> [times]", the kind as WebView2 numbers it: 0 the browser process ended, 1 the renderer, 2 it
      // hangs (which the runtime reports again every few seconds: here several times in one turn).
      const int failed = std::atoi(payload.c_str());
      const size_t space = payload.find(' ');
      const int times = space == std::string::npos ? 1 : std::atoi(payload.c_str() + space + 1);
      on_ui([failed, times] {
        for (int i = 0; i < times && g_view != nullptr; ++i) g_view->fail(failed);
        send_frame("process-failed", std::to_string(failed));
      });
    } else if (kind == "scale") {
      const double scale = std::atof(payload.c_str());
      on_ui([scale] {
        if (g_controller) g_controller->change_scale(scale);
        send_frame("scale", "changed");
      });
    } else if (kind == "display-change") {
      // The island left where a display change put it (moved aside), then what Windows broadcasts. The answer
      // waits two turns of this thread's queue: the broadcast, then the placement the host posts behind it.
      on_ui([] {
        SetWindowPos(g_parent, nullptr, 37, 53, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        PostMessageW(HWND_BROADCAST, WM_DISPLAYCHANGE, 32,
                     MAKELPARAM(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)));
        on_ui([] { on_ui([] { send_frame("display-change", "broadcast"); }); });
      });
    } else if (kind == "tray-icon") {
      on_ui([] { send_frame("tray-icon", tray_icon_state()); });
    } else if (kind == "tray-remove") {
      // What Explorer's restart does to every icon.
      on_ui([] {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = host_ui_window();
        data.uID = 1;
        Shell_NotifyIconW(NIM_DELETE, &data);
        send_frame("tray-icon", tray_icon_state());
      });
    } else if (kind == "taskbar-created") {
      // What Explorer broadcasts once it runs again. The answer is read behind the broadcast in this thread's
      // queue, so the host has handled it by then.
      on_ui([] {
        PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
        on_ui([] { send_frame("tray-icon", tray_icon_state()); });
      });
    } else if (kind == "show-window") {
      // What the shell does to the window: hide, show, minimise or restore it.
      const int command = payload == "hide"       ? SW_HIDE
                          : payload == "minimise" ? SW_MINIMIZE
                          : payload == "restore"  ? SW_RESTORE
                                                  : SW_SHOWNOACTIVATE;
      on_ui([command] { ShowWindow(g_parent, command); });
    }
  }
}

bool connect_driver() {
  const char* port = std::getenv("LUMEN_STANDIN_PORT");
  if (port == nullptr) return false;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  g_socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(g_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(g_socket);
    // Reset so that send_frame sees there is no connection and returns at once.
    g_socket = INVALID_SOCKET;
    return false;
  }
  return true;
}

// Both entry points report how they were called, then create the environment the same way.
HRESULT start_environment(const std::string& how, LPCWSTR user_data_folder,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // A host starts the environment again after its browser process ended: the driver's connection stays.
  if (g_runner == nullptr) {
    g_ui_thread = GetCurrentThreadId();
    if (const char* scale = std::getenv("LUMEN_STANDIN_SCALE")) g_rasterization_scale = std::atof(scale);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = runner_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"LumenStandInRuntime";
    RegisterClassExW(&window_class);
    g_runner = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               window_class.hInstance, nullptr);
    if (!connect_driver()) return HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED);
    std::thread(serve_driver).detach();
  } else if (!on_owning_thread("CreateWebViewEnvironmentWithOptionsInternal")) {
    return RPC_E_WRONG_THREAD;
  }
  send_frame("environment", how + "\n" + utf8(user_data_folder != nullptr ? user_data_folder : L""));
  if (failing_step() == "environment") return E_ACCESSDENIED;
  Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
  on_ui([done] {
    Ref<Environment> environment;
    environment.p = new Environment();
    done->Invoke(S_OK, environment.p);
  });
  return S_OK;
}

}  // namespace

// The runtime client's entry point, which the host calls when it finds the installed runtime itself.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool first, int runtime_kind, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // Produces a line such as "true 0 no-options", to which start_environment adds the data folder
  // on a second line.
  return start_environment(std::string(first ? "true" : "false") + " " + std::to_string(runtime_kind) + " " +
                               (options == nullptr ? "no-options" : "options"),
                           user_data_folder, handler);
}

// Microsoft's loader's entry point: with this library copied beside lumen.exe as WebView2Loader.dll, the test
// sees which of the two the host chose.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    LPCWSTR browser_folder, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // The leading "loader" sets this entry point apart from the other, whose line starts with true
  // or false. A null browser folder is reported as "installed", any other as "fixed".
  return start_environment(std::string("loader ") + (browser_folder == nullptr ? "installed" : "fixed") +
                               " " + (options == nullptr ? "no-options" : "options"),
                           user_data_folder, handler);
}
