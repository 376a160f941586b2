// Shared helpers of every package: errors, text, paths, files, hashes,
// identifiers, the clock, the logger and the option parser. The JSON helpers
// are in base/json.h, so that a unit without JSON never reads nlohmann-json.
#pragma once

#include <fmt/format.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace qo::base {

// ---------------------------------------------------------------- errors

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

// ---------------------------------------------------------------- text

// Go's unicode.IsSpace set.
bool IsSpace(char32_t r);
// Removes leading and trailing white space (Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }
// Decodes one code point at s[i]; an invalid byte decodes as U+FFFD of width 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width);
void AppendRune(std::string& out, char32_t r);
// The length of the well-formed UTF-8 character that starts at p (1 to 4), or
// 0 when none starts there, by DecodeRune's rules (no overlong forms, no
// surrogates, nothing above U+10FFFF). For loops over long texts; p < end.
inline size_t RuneWidth(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  const auto left = static_cast<size_t>(end - p);
  auto cont = [&](size_t k) { return (p[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return 0;
    return 4;
  }
  return 0;
}
bool ValidUTF8(std::string_view s);
// Code points; every invalid byte counts as one (as Go's utf8.RuneCountInString).
size_t RuneCount(std::string_view s);
// The first n code points of s, never cutting one in half.
std::string_view TruncateRunes(std::string_view s, size_t n);
// Simple per-code-point lower case.
std::string ToLower(std::string_view s);
char32_t ToLowerRune(char32_t r);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);

// ---------------------------------------------------------------- paths

// Go's filepath.Clean on slash-separated paths.
std::string CleanPath(std::string_view p);
bool IsAbs(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result.
std::string JoinPath(std::initializer_list<std::string_view> elems);
std::string BaseName(std::string_view p);
std::string DirName(std::string_view p);
// The extension with its dot ("" when none), as Go's filepath.Ext.
std::string Ext(std::string_view p);
// The absolute, cleaned form of p against the working folder.
Result<std::string> AbsPath(std::string_view p);
// Go's filepath.Rel: target relative to base, both cleaned; an error when
// one is absolute and the other not, or when ".." cannot be expressed.
Result<std::string> RelPath(std::string_view base, std::string_view target);
// The form under which two paths of this platform are the same file: exact on
// Linux; the Windows rules (case folding, back slashes) sit behind _WIN32.
std::string ComparablePath(std::string_view p);

// ---------------------------------------------------------------- files

struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
};

// The file-system seam (base/env.h); every helper below goes through one.
class Env;
Env& DefaultEnv();

Result<std::string> ReadFile(const std::string& path, Env& env = DefaultEnv());
// The content type named for a lower-case extension with its dot (".png");
// empty when the extension has none.
std::string_view ContentTypeByExt(std::string_view ext);
// Like ReadFile, but refuses anything that is not a regular file (after
// links), without blocking on a FIFO or a device while it checks.
Result<std::string> ReadRegularFile(const std::string& path, Env& env = DefaultEnv());
// Writes path+".tmp-<pid>-<n>", fsyncs, renames over path; mode applies to the
// new file (WriteFileAtomic of base/env.h with its defaults).
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             Env& env = DefaultEnv());
// Writes path+".tmp" and renames it over path (the small stores' form).
Result<void> WriteFileViaTmp(const std::string& path, std::string_view data, mode_t mode,
                             Env& env = DefaultEnv());
// WriteFileViaTmp for files that hold secrets: a stale path+".tmp" is removed
// and the file is created afresh (O_EXCL) with mode, which only the umask may
// narrow; no chmod follows, so no moment exists in which the secret is
// readable more widely, and nothing planted under the temporary name is
// ever written through.
Result<void> WriteFileFresh(const std::string& path, std::string_view data, mode_t mode,
                            Env& env = DefaultEnv());
// Creates every missing folder of path with mode.
Result<void> MkdirAll(const std::string& path, mode_t mode, Env& env = DefaultEnv());
// Entries sorted by name in byte order, without "." and "..".
Result<std::vector<DirEntry>> ListDir(const std::string& path, Env& env = DefaultEnv());
bool PathExists(const std::string& path, Env& env = DefaultEnv());
// The running program's own path, as the kernel keeps it (/proc/self/exe).
Result<std::string> ExecutablePath(Env& env = DefaultEnv());
bool IsDir(const std::string& path, Env& env = DefaultEnv());

// ---------------------------------------------------------------- hashes, random

std::string HexEncode(std::string_view bytes);
std::string Sha1Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);
// n bytes from the cryptographic random source.
Result<std::string> RandomBytes(size_t n);
// 2n lower-case hex digits from n random bytes.
Result<std::string> RandomHex(size_t n);
// n bytes straight from the kernel's random source (getrandom(2)), for
// credentials and the identifiers that sit beside them.
Result<std::string> KernelRandomBytes(size_t n);
// Whether a and b are equal, in a time that depends on their length only,
// never on where they differ: every comparison of a secret goes through it.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// A non-negative integer written in base 36 (0-9, a-z).
std::string FormatBase36(uint64_t v);

// ---------------------------------------------------------------- clock

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // Blocks until Now() has reached t or stop is requested; false when the
  // stop came first. Whatever waits for time to pass (retries, polls, lease
  // expiry) waits here, so that a test's clock can let the time pass at once.
  virtual bool SleepUntil(time_point t, std::stop_token stop = {}) const = 0;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) const;
  int64_t UnixSeconds() const;
  int64_t UnixMillis() const;
  int64_t UnixNanos() const;
};

// The real clock.
Clock& SystemClock();

// A clock that moves only when told; for tests. Sleepers wake when Advance
// or Set bring the time to their deadline.
class ManualClock : public Clock {
 public:
  explicit ManualClock(time_point t) : now_(t) {}
  static ManualClock AtUnix(int64_t seconds);
  time_point Now() const override;
  bool SleepUntil(time_point t, std::stop_token stop = {}) const override;
  void Advance(std::chrono::nanoseconds d);
  void Set(time_point t);
  // The threads in SleepUntil right now.
  size_t Sleepers() const;
  // Waits, in real time and at most limit, until at least n threads sleep
  // on this clock; false when the limit passed first.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  time_point now_;
  mutable size_t sleepers_ = 0;
};

// ---------------------------------------------------------------- logger

// One logger per program. Every line gets the local date and time prefix
// "2006/01/02 15:04:05 " unless timestamps are off (the console program).
class Logger {
 public:
  static Logger& Default();
  // Sends lines to the file at path (appending, mode 0644); on failure the
  // output stays where it was.
  Result<void> SetFile(const std::string& path);
  void SetStderr();
  void SetTimestamps(bool on);
  void SetClock(const Clock* clock);
  // Captures lines instead of writing them; for tests. nullptr stops it.
  void SetSink(std::function<void(const std::string&)> sink);
  void Print(std::string_view msg);
  void Close();

 private:
  Logger() = default;
  std::mutex mu_;
  int fd_ = 2;
  bool timestamps_ = true;
  const Clock* clock_ = nullptr;
  std::function<void(const std::string&)> sink_;
};

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Logger::Default().Print(fmt::format(f, std::forward<Args>(args)...));
}

// The time prefix as the logger writes it, for a given time.
std::string FormatLogTime(std::chrono::system_clock::time_point t);

// ---------------------------------------------------------------- options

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
  // Whether the option was given on the command line.
  bool IsSet(const std::string& name) const;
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
  std::vector<std::string> set_;
  std::vector<std::string> rest_;
};

}  // namespace qo::base
