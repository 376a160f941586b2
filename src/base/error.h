// Errors: static error values, errors with causes and records, Result and
// Fail, and the system errors (SysError, ErrNotExist).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace qo::base {

// A static error value: its address is its identity, its message is fixed.
// Declare them as `inline constexpr ErrorDef ErrX{"..."};` so that every
// translation unit sees the same object.
struct ErrorDef {
  std::string_view message;
};

// An error: a text, optionally an identity (a static ErrorDef) and a cause.
// Is() walks the identities along the cause chain, like Go's errors.Is.
class Error {
 public:
  // The static value itself; its text is the value's message.
  Error(const ErrorDef& def);  // NOLINT(google-explicit-constructor)
  // The static value with a text of its own (for "value: detail" forms).
  Error(const ErrorDef& def, std::string text);
  // A one-off error with only a text.
  static Error New(std::string text);
  // A new text around a cause; Is() finds the cause's identity.
  static Error Wrap(Error cause, std::string text);
  // "<value message>: <detail>", carrying the value's identity.
  static Error WithDetail(const ErrorDef& def, std::string_view detail);

  const std::string& message() const { return text_; }
  const ErrorDef* def() const { return def_; }
  const Error* cause() const { return cause_.get(); }

  // A copy that carries a record of any type (such as the list of refused
  // items of a request); copies of the error share it. As<T>() finds it.
  template <typename T>
  Error WithRecord(T record) const {
    Error e = *this;
    e.record_ = std::make_shared<const T>(std::move(record));
    e.record_type_ = &typeid(T);
    return e;
  }
  // The record of this error when it is of type T, else nullptr.
  template <typename T>
  const T* Record() const {
    if (record_type_ == nullptr || *record_type_ != typeid(T)) return nullptr;
    return static_cast<const T*>(record_.get());
  }

 private:
  Error() = default;
  const ErrorDef* def_ = nullptr;
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const void> record_;
  const std::type_info* record_type_ = nullptr;
};

bool Is(const Error& err, const ErrorDef& def);

// The first record of type T along the cause chain (Go's errors.As).
template <typename T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const T* r = e->Record<T>()) return r;
  }
  return nullptr;
}

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(const ErrorDef& def) {
  return std::unexpected<Error>(Error(def));
}

// Carried by a system error for a path where nothing exists (ENOENT, and
// ENOTDIR for a path that runs through a file), so callers can test it by
// identity: Is(err, ErrNotExist).
inline constexpr ErrorDef ErrNotExist{"file does not exist"};

// The text of a system error number, as "<what>: <strerror>"; ErrNotExist
// is its identity when errnum says that nothing exists at the path.
Error SysError(std::string_view what, int errnum);

}  // namespace qo::base
