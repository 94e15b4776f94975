// Force-included into the fuzz build only. libFuzzer needs clang's coverage instrumentation, and the clang
// this project installs (14) cannot compile libstdc++'s std::expected (its destructors need
// constrained-destructor support that arrived in later compilers), so libstdc++ hides the type from it. This
// gives that compiler a small std::expected with the operations the backend uses; every other build uses the
// library's own.
#pragma once

#if defined(__clang__) && defined(__cplusplus) && __cplusplus > 202002L
#include <version>
#if !defined(__cpp_lib_expected)

#include <exception>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

namespace std {

// Holds either a value or an error in one union, with a flag, ok_, that says which member is
// alive. An error comes in wrapped in `unexpected`, which keeps it distinct from a value even when
// both have the same type. Constructors build the chosen member with placement new, assignments
// destroy the old member and build the new one, and the destructor ends whichever is left. The
// void specialization follows the same scheme but stores nothing on success.
template <class E>
class unexpected {
 public:
  // Refuses another `unexpected` as its argument, so copies and moves go to the implicit
  // constructors instead of being wrapped again.
  template <class Err = E>
  requires(!is_same_v<remove_cvref_t<Err>, unexpected> &&
           is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& e)
      : error_(std::forward<Err>(e)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  // Lets the converting constructors of `expected` move the error out of a temporary.
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};
// Lets unexpected(text) with a std::string become unexpected<std::string> without naming the type.
template <class E>
unexpected(E) -> unexpected<E>;

// Tag that selects building the error in place. The explicit constructor keeps a bare {} from
// turning into it.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Thrown by value() when there is no value; it carries its own copy of the error.
template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E e) : error_(std::move(e)) {}
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
  const E& error() const& noexcept { return error_; }

 private:
  E error_;
};

// Invariant: ok_ true means value_ is alive, false means error_ is. Reading the other member is
// undefined behaviour.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  // Exists only when T can be default-constructed, and starts as a success.
  expected() requires is_default_constructible_v<T> : ok_(true) { ::new (&value_) T(); }
  expected(const expected& other) : ok_(other.ok_) {
    if (ok_)
      ::new (&value_) T(other.value_);
    else
      ::new (&error_) E(other.error_);
  }
  // The source keeps its flag and a moved-from member, which its own destructor still ends.
  expected(expected&& other) noexcept(is_nothrow_move_constructible_v<T>&& is_nothrow_move_constructible_v<E>)
      : ok_(other.ok_) {
    if (ok_)
      ::new (&value_) T(std::move(other.value_));
    else
      ::new (&error_) E(std::move(other.error_));
  }
  // Allows a plain `return value;`. The exclusions leave copies, moves and the in_place tag to
  // their own constructors.
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
           is_constructible_v<T, U>) expected(U&& v)
      : ok_(true) {
    ::new (&value_) T(std::forward<U>(v));
  }
  // The error type may differ: unexpected<const char*> can fill an expected<int, std::string>.
  template <class G>
  requires is_constructible_v<E, const G&> expected(const unexpected<G>& u) : ok_(false) {
    ::new (&error_) E(u.error());
  }
  template <class G>
  requires is_constructible_v<E, G> expected(unexpected<G>&& u) : ok_(false) {
    ::new (&error_) E(std::move(u).error());
  }
  // Builds the value from its arguments directly, with no temporary to move.
  template <class... Args>
  explicit expected(in_place_t, Args&&... args) : ok_(true) {
    ::new (&value_) T(std::forward<Args>(args)...);
  }
  template <class... Args>
  explicit expected(unexpect_t, Args&&... args) : ok_(false) {
    ::new (&error_) E(std::forward<Args>(args)...);
  }
  ~expected() { destroy(); }

  // The two sides may hold different members, so the old one is ended before the flag changes.
  // Without the self check, the copy would read an object just destroyed.
  expected& operator=(const expected& other) {
    if (this != &other) {
      destroy();
      ok_ = other.ok_;
      if (ok_)
        ::new (&value_) T(other.value_);
      else
        ::new (&error_) E(other.error_);
    }
    return *this;
  }
  expected& operator=(expected&& other) {
    if (this != &other) {
      destroy();
      ok_ = other.ok_;
      if (ok_)
        ::new (&value_) T(std::move(other.value_));
      else
        ::new (&error_) E(std::move(other.error_));
    }
    return *this;
  }
  // Turns the object into a success whatever it held before.
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> && is_constructible_v<T, U>) expected& operator=(U&& v) {
    destroy();
    ok_ = true;
    ::new (&value_) T(std::forward<U>(v));
    return *this;
  }
  // Takes the error by value, so it is a separate object while the old member is destroyed.
  template <class G>
  expected& operator=(unexpected<G> u) {
    destroy();
    ok_ = false;
    ::new (&error_) E(std::move(u).error());
    return *this;
  }

  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  // Unchecked: the caller tests has_value() first, or uses value(), which throws.
  T& operator*() & noexcept { return value_; }
  const T& operator*() const& noexcept { return value_; }
  T&& operator*() && noexcept { return std::move(value_); }
  T* operator->() noexcept { return &value_; }
  const T* operator->() const noexcept { return &value_; }
  T& value() & {
    if (!ok_) throw bad_expected_access<E>(error_);
    return value_;
  }
  const T& value() const& {
    if (!ok_) throw bad_expected_access<E>(error_);
    return value_;
  }
  T&& value() && {
    if (!ok_) throw bad_expected_access<E>(error_);
    return std::move(value_);
  }
  // Also unchecked, and valid only while ok_ is false.
  E& error() & noexcept { return error_; }
  const E& error() const& noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }
  // The fallback is converted to T only on failure. This overload copies the value; the one for
  // temporaries moves it.
  template <class U>
  T value_or(U&& fallback) const& {
    return ok_ ? value_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return ok_ ? std::move(value_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Must run before ok_ changes, since the flag picks the destructor. It leaves the flag alone, so
  // a caller that keeps the object has to build a new member.
  void destroy() {
    if (ok_)
      value_.~T();
    else
      error_.~E();
  }
  bool ok_;
  // A union neither constructs nor destroys members with their own constructors, hence the
  // placement new and the explicit destructor calls.
  union {
    T value_;
    E error_;
  };
};

// For operations that return only success or an error. error_ is alive only while ok_ is false, so
// a success has nothing to construct, copy or destroy.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  expected() noexcept : ok_(true) {}
  expected(const expected& other) : ok_(other.ok_) {
    if (!ok_) ::new (&error_) E(other.error_);
  }
  expected(expected&& other) noexcept : ok_(other.ok_) {
    if (!ok_) ::new (&error_) E(std::move(other.error_));
  }
  template <class G>
  requires is_constructible_v<E, const G&> expected(const unexpected<G>& u) : ok_(false) {
    ::new (&error_) E(u.error());
  }
  template <class G>
  requires is_constructible_v<E, G> expected(unexpected<G>&& u) : ok_(false) {
    ::new (&error_) E(std::move(u).error());
  }
  explicit expected(in_place_t) noexcept : ok_(true) {}
  template <class... Args>
  explicit expected(unexpect_t, Args&&... args) : ok_(false) {
    ::new (&error_) E(std::forward<Args>(args)...);
  }
  ~expected() { destroy(); }

  // Going from failure to success just ends the old error; the opposite direction builds one where
  // none was.
  expected& operator=(const expected& other) {
    if (this != &other) {
      destroy();
      ok_ = other.ok_;
      if (!ok_) ::new (&error_) E(other.error_);
    }
    return *this;
  }
  expected& operator=(expected&& other) {
    if (this != &other) {
      destroy();
      ok_ = other.ok_;
      if (!ok_) ::new (&error_) E(std::move(other.error_));
    }
    return *this;
  }
  template <class G>
  expected& operator=(unexpected<G> u) {
    destroy();
    ok_ = false;
    ::new (&error_) E(std::move(u).error());
    return *this;
  }

  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  // Nothing to return; it lets generic code dereference a success of either form.
  void operator*() const noexcept {}
  // Called for its check alone: it throws on failure and otherwise does nothing.
  void value() const {
    if (!ok_) throw bad_expected_access<E>(error_);
  }
  E& error() & noexcept { return error_; }
  const E& error() const& noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }

 private:
  void destroy() {
    if (!ok_) error_.~E();
  }
  bool ok_;
  union {
    E error_;
  };
};

}  // namespace std

#endif
#endif
