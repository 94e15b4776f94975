// Small COM helpers for the WebView2 host: an owning interface pointer and completion/event handlers made
// from lambdas.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

namespace lumen::platform::windows {

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr& other) : p_(other.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr& operator=(const ComPtr& other) {
    ComPtr copy(other);
    std::swap(p_, copy.p_);
    return *this;
  }
  ~ComPtr() { reset(); }
  // Takes over a reference the caller already owns.
  static ComPtr adopt(T* p) {
    ComPtr out;
    out.p_ = p;
    return out;
  }
  static ComPtr retain(T* p) {
    if (p != nullptr) p->AddRef();
    return adopt(p);
  }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  template <typename U>
  ComPtr<U> query(const GUID& iid) const {
    ComPtr<U> out;
    if (p_ != nullptr) p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

// A handler object for an interface whose one member is Invoke(Args...). WebView2 holds its own references.
template <typename Interface, const GUID& kIid, typename... Args>
class Handler final : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kIid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(Args...)> fn_;
};

// Makes a handler; the caller passes it to WebView2 and then releases its own reference.
template <typename Interface, const GUID& kIid, typename... Args, typename Fn>
ComPtr<Interface> make_handler(Fn fn) {
  return ComPtr<Interface>::adopt(
      new Handler<Interface, kIid, Args...>(std::function<HRESULT(Args...)>(std::move(fn))));
}

// Strings WebView2 hands out are freed with CoTaskMemFree.
struct CoString {
  LPWSTR p = nullptr;
  ~CoString() {
    if (p != nullptr) CoTaskMemFree(p);
  }
  LPWSTR* put() { return &p; }
  std::wstring_view view() const { return p != nullptr ? std::wstring_view(p) : std::wstring_view(); }
};

}  // namespace lumen::platform::windows
