// The command-line option parser, with Go's flag semantics.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace qo::base {

inline constexpr ErrorDef ErrHelp{"flag: help requested"};

// Options with Go's flag semantics: "-name value", "-name=value", one or two
// leading dashes, booleans only as "-name" or "-name=bool", parsing stops at
// the first non-option argument or after "--".
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  std::string* String(const std::string& name, std::string def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);
  int64_t* Int(const std::string& name, int64_t def, std::string usage);
  // Parses args (without the program name). "-h"/"-help" give ErrHelp.
  Result<void> Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }
  std::string Usage() const;

 private:
  struct Flag {
    enum class Kind { kString, kBool, kInt } kind;
    std::string usage;
    std::string def;
    std::unique_ptr<std::string> s;
    std::unique_ptr<bool> b;
    std::unique_ptr<int64_t> i;
  };
  Result<void> set(Flag& f, const std::string& name, const std::string& value);
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace qo::base
