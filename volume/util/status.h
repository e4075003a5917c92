// Error values of the core: a Status carries the system's own message text, an
// optional numeric code (an HTTP status for service refusals, an error number
// for requests) and an optional identity that callers test (ErrNotFound...).
// No exception crosses a module boundary; functions that can fail return a
// Status or a Result<T>.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vantrel {

// The identity of an error that callers test for. Define one per identity as a
// global constant and compare by address through Status::Is, never by text.
struct ErrorKind {
  const char* text;
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // success

  // A failure with its message text; code is 0 unless the caller has one.
  static Status Error(std::string msg, int code = 0) {
    return Status(std::move(msg), code, nullptr);
  }
  // A failure with an identity; its text is the identity's text.
  static Status Of(const ErrorKind& kind) { return Status(kind.text, 0, &kind); }
  // A failure with an identity and a text of its own ("%s: %w" style).
  static Status Of(const ErrorKind& kind, std::string msg) {
    return Status(std::move(msg), 0, &kind);
  }

  bool ok() const { return !rep_; }
  explicit operator bool() const { return ok(); }
  const std::string& message() const;
  int code() const { return rep_ ? rep_->code : 0; }
  const ErrorKind* kind() const { return rep_ ? rep_->kind : nullptr; }
  bool Is(const ErrorKind& k) const { return rep_ && rep_->kind == &k; }

  // "prefix: message", keeping code and identity (the "%w" of the log formats).
  Status Wrap(std::string_view prefix) const;

 private:
  struct Rep {
    std::string msg;
    int code;
    const ErrorKind* kind;
  };
  Status(std::string msg, int code, const ErrorKind* kind)
      : rep_(std::make_shared<const Rep>(Rep{std::move(msg), code, kind})) {}

  std::shared_ptr<const Rep> rep_;  // null for success; shared so copies are cheap
};

// A value or the Status that explains its absence.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status err) : v_(std::move(err)) {}  // NOLINT: must not be ok()

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace vantrel

#define VANTREL_CONCAT_INNER(a, b) a##b
#define VANTREL_CONCAT(a, b) VANTREL_CONCAT_INNER(a, b)

// Returns the Status from the enclosing function when it is a failure.
#define RETURN_IF_ERROR(expr)                   \
  do {                                          \
    ::vantrel::Status _st = (expr);             \
    if (!_st.ok()) return _st;                  \
  } while (0)

// ASSIGN_OR_RETURN(auto x, F()): binds the value or returns the failure.
#define ASSIGN_OR_RETURN(lhs, expr)                                   \
  auto VANTREL_CONCAT(_res_, __LINE__) = (expr);                      \
  if (!VANTREL_CONCAT(_res_, __LINE__).ok())                          \
    return VANTREL_CONCAT(_res_, __LINE__).status();                  \
  lhs = std::move(VANTREL_CONCAT(_res_, __LINE__)).value()
