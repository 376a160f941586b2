/*
 * Builds errors and searches their cause chains. Identity is the address of an ErrorDef, not its
 * text, so a reworded error still matches, and one made by Wrap, which has no identity itself,
 * matches through its cause.
 */
#include "base/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace qo::base {

Error::Error(const ErrorDef& def) : def_(&def), text_(def.message) {}

Error::Error(const ErrorDef& def, std::string text) : def_(&def), text_(std::move(text)) {}

Error Error::New(std::string text) {
  Error e;
  e.text_ = std::move(text);
  return e;
}

Error Error::Wrap(Error cause, std::string text) {
  Error e;
  e.text_ = std::move(text);
  // Shared and const, so copies of an error share one chain.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WithDetail(const ErrorDef& def, std::string_view detail) {
  return Error(def, fmt::format("{}: {}", def.message, detail));
}

bool Is(const Error& err, const ErrorDef& def) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->def() == &def) return true;
  }
  return false;
}

Error SysError(std::string_view what, int errnum) {
  std::string text = fmt::format("{}: {}", what, std::strerror(errnum));
  // Other numbers, such as EACCES, get text but no identity.
  if (errnum == ENOENT || errnum == ENOTDIR) return Error(ErrNotExist, std::move(text));
  return Error::New(std::move(text));
}

}  // namespace qo::base
