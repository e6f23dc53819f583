// Error values and Result<T>: every operation that can fail returns one of these.
//
// An Error's message is exactly what a user sees. It may carry a typed payload
// (a relay refusal, an agent exit status, a system errno, a cancellation) and a
// wrapped cause; `find<P>()` searches the error and its whole cause chain, so a
// caller can still recognise a cause after any number of wraps. Errors are
// immutable values, cheap to copy, and safe to share between threads.
#pragma once

#include <any>
#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zarn {

// Payload of an error caused by a system call; `code` is the errno value.
struct SystemError {
  int code = 0;
};

// Payload that makes the process exit with `status` and print nothing further;
// the automation interface ends with it. Found through any number of wraps.
struct AgentExit {
  int status = 0;
};

// Payload of the error a cancelled or expired Context reports.
struct Cancelled {
  bool deadlineExceeded = false;
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) : node_(std::make_shared<Node>()) {
    node_->message = std::move(message);
  }

  // An error with a typed payload that callers find with `find<P>()`.
  template <class P>
  static Error withPayload(std::string message, P payload) {
    Error e(std::move(message));
    e.node_->payload = std::move(payload);
    return e;
  }

  // `prefix + cause.message()`, keeping `cause` recognisable (the %w form).
  static Error wrap(std::string_view prefix, const Error& cause) {
    Error e(std::string(prefix) + cause.message());
    e.node_->cause = cause.node_;
    return e;
  }

  // A new text that keeps `cause` recognisable without repeating its text.
  static Error replaceText(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.node_->cause = cause.node_;
    return e;
  }

  // An error for errno `code`, with the system's own text (strerror).
  static Error fromErrno(int code);
  // `prefix + strerror(code)` with the SystemError payload, e.g. "open x: No such file or directory".
  static Error fromErrno(std::string_view prefix, int code);

  const std::string& message() const { return node_->message; }

  // The first payload of type P on this error or any wrapped cause, or nullptr.
  template <class P>
  const P* find() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (const P* p = std::any_cast<P>(&n->payload)) {
        return p;
      }
    }
    return nullptr;
  }

  template <class P>
  bool is() const {
    return find<P>() != nullptr;
  }

  bool isCancelled() const { return is<Cancelled>(); }

  // The errno of a SystemError payload anywhere in the chain, or 0.
  int systemCode() const {
    const SystemError* s = find<SystemError>();
    return s != nullptr ? s->code : 0;
  }

  // The wrapped cause, if any (the error itself when it wraps nothing is not returned).
  std::optional<Error> cause() const {
    if (!node_->cause) {
      return std::nullopt;
    }
    return Error(node_->cause);
  }

 private:
  struct Node {
    std::string message;
    std::any payload;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::const_pointer_cast<Node>(std::move(node))) {}

  std::shared_ptr<Node> node_;
};

// Holds either a value or an Error. `Result<void>` holds nothing or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error)
      : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& {
    assert(!ok());
    return *e_;
  }
  Error&& error() && {
    assert(!ok());
    return std::move(*e_);
  }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status okStatus() { return {}; }

}  // namespace zarn

// Early return of an error from an expression that yields Result<T> or Status.
#define ZARN_TRY_CAT_(a, b) a##b
#define ZARN_TRY_NAME_(line) ZARN_TRY_CAT_(zarn_try_, line)
#define ZARN_TRY(expr)                            \
  do {                                            \
    auto zarn_try_status_ = (expr);               \
    if (!zarn_try_status_.ok()) {                 \
      return std::move(zarn_try_status_).error(); \
    }                                             \
  } while (false)
// ZARN_ASSIGN(auto x, expr): declares x from a Result's value or returns its error.
#define ZARN_ASSIGN(decl, expr) ZARN_ASSIGN_IMPL_(decl, expr, ZARN_TRY_NAME_(__LINE__))
#define ZARN_ASSIGN_IMPL_(decl, expr, tmp) \
  auto tmp = (expr);                       \
  if (!tmp.ok()) {                         \
    return std::move(tmp).error();         \
  }                                        \
  decl = std::move(tmp).value()
