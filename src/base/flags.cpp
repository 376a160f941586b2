/*
 * Turns command-line arguments into typed values that the caller reads through pointers. Options
 * are registered first, which stores their defaults in a map keyed by name; Parse then walks the
 * arguments, looks up each name and hands the text to set, which converts it by kind and writes
 * into the storage the caller already points at. Arguments after the options are kept in rest_.
 */
#include "base/flags.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"

namespace qo::base {

// The FlagSet owns the value: the pointer holds while the set lives and the name is not registered
// as a string again, which would replace the value. def is copied for Usage before it is moved
// away.
std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Flag& f = flags_[name];
  f.kind = Flag::Kind::kString;
  f.usage = std::move(usage);
  f.def = def;
  f.s = std::make_unique<std::string>(std::move(def));
  return f.s.get();
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag& f = flags_[name];
  f.kind = Flag::Kind::kBool;
  f.usage = std::move(usage);
  f.def = def ? "true" : "false";
  f.b = std::make_unique<bool>(def);
  return f.b.get();
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  Flag& f = flags_[name];
  f.kind = Flag::Kind::kInt;
  f.usage = std::move(usage);
  f.def = std::to_string(def);
  f.i = std::make_unique<int64_t>(def);
  return f.i.get();
}

namespace {
// Only these exact spellings count; "yes" or "tRUE" gives nullopt, which set turns into an error.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}
}  // namespace

Result<void> FlagSet::set(Flag& f, const std::string& name, const std::string& value) {
  switch (f.kind) {
    case Flag::Kind::kString:
      *f.s = value;
      break;
    case Flag::Kind::kBool: {
      auto b = parseBool(value);
      if (!b) {
        return Fail(Error::New(
            fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name)));
      }
      *f.b = *b;
      break;
    }
    case Flag::Kind::kInt: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // from_chars stops at the first character it cannot use, so the end is compared too: "12x"
      // yields 12 but is refused. The flag keeps its old value on failure.
      if (ec != std::errc() || p != value.data() + value.size()) {
        return Fail(Error::New(
            fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name)));
      }
      *f.i = v;
      break;
    }
  }
  return {};
}

// On an error, options already read keep their new values and rest_ stays empty.
Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" counts as an ordinary argument and ends the options.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Error::New(fmt::format("bad flag syntax: {}", a)));
    }
    std::optional<std::string> value;
    // Splits at the first "=" only: "-a=b=c" sets a to "b=c".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the program registered no option of that name itself.
      if (name == "help" || name == "h") return Fail(ErrHelp);
      return Fail(Error::New(fmt::format("flag provided but not defined: -{}", name)));
    }
    Flag& f = it->second;
    // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends
    // the options.
    if (f.kind == Flag::Kind::kBool) {
      if (auto r = set(f, name, value.value_or("true")); !r) return r;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return Fail(Error::New(fmt::format("flag needs an argument: -{}", name)));
      }
      // Taken whatever it looks like, so "-n -5" gives n the value -5.
      value = args[++i];
    }
    if (auto r = set(f, name, *value); !r) return r;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    const char* type = f.kind == Flag::Kind::kString ? " string" : f.kind == Flag::Kind::kInt ? " int" : "";
    out += fmt::format("  -{}{}\n    \t{}", name, type, f.usage);
    // A false boolean and an empty string show no default; an integer 0 does.
    if (!(f.kind == Flag::Kind::kBool && f.def == "false") && !f.def.empty()) {
      out += f.kind == Flag::Kind::kString ? fmt::format(" (default \"{}\")", f.def)
                                           : fmt::format(" (default {})", f.def);
    }
    out += '\n';
  }
  return out;
}

}  // namespace qo::base
