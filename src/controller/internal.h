// The helpers of the API handlers, for this package and the handler
// packages beside it (not the server's business): the reply envelope, the
// request readers, the decoding of request records, the error-to-code tables
// and the local reviewer. The services are the Services record of
// controller.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/record.h"
#include "base/text.h"
#include "controller/controller.h"
#include "decode/decode.h"
#include "workspace/workspace.h"

namespace qo::controller {

using base::Error;
using base::Json;

// ---------------------------------------------------------------- reply envelope

// A payload built as a table keyed by name: its keys are written in ascending
// byte order. Records keep their declared field order through their to_json.
using Table = std::map<std::string, Json>;

// Writes what it receives in the reply byte form, appended to out: compact,
// "<", ">", "&", U+2028 and U+2029 as \u escapes, every byte outside valid
// UTF-8 as \ufffd, numbers in their shortest form.
class ReplyWriter final : public base::JsonSink {
 public:
  explicit ReplyWriter(std::string& out) : out_(out) {}
  void BeginObject() override;
  void Key(std::string_view key) override;
  void EndObject() override;
  void BeginArray() override;
  void EndArray() override;
  void String(std::string_view v) override;
  void Int(int64_t v) override;
  void Uint(uint64_t v) override;
  void Double(double v) override;
  void Bool(bool v) override;
  void Null() override;
  // False once a value had no JSON form (a NaN or an infinite number).
  bool ok() const { return ok_; }

 private:
  void beginValue();  // the comma before a value in a list
  std::string& out_;
  std::vector<bool> first_;  // per open object or list: nothing in it yet
  bool afterKey_ = false;
  bool ok_ = true;
};

// A reply at least this large is noted with the trimmer below (NoteReply).
inline constexpr size_t kLargeReply = 256 * 1024;

// Hands the heap's free pages back to the system (malloc_trim) once no large
// reply has been built for kQuiet. The connections' threads build replies of
// megabytes (a review of a thousand opinions, a large file); glibc keeps the
// pages of each thread's heap once they are freed, so a burst of large
// replies would leave the process tens of megabytes larger for good, while
// trimming after each reply would make every next one fault its pages in
// again. trim replaces malloc_trim in tests.
class MemoryTrimmer {
 public:
  static constexpr std::chrono::milliseconds kQuiet{1000};
  explicit MemoryTrimmer(const base::Clock& clock, std::function<void()> trim = {});
  ~MemoryTrimmer();  // stops and joins; a pending trim is dropped
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;
  // A large reply was built now.
  void Note();

 private:
  void run(std::stop_token stop);
  const base::Clock& clock_;
  const std::function<void()> trim_;
  std::mutex mu_;
  std::condition_variable_any noted_;
  std::optional<base::Clock::mono_point> last_;  // the latest large reply not trimmed after
  std::jthread thread_;
};

// The tasks that run the Config's OnQuit, each on a thread of its own: a
// quit is started from a request's task, and a shell that stops the server
// waits for every such task to end, so it must not run on one; nor does a
// later quit wait for an earlier one. The destructor joins them.
class QuitTasks {
 public:
  QuitTasks() = default;
  QuitTasks(const QuitTasks&) = delete;
  QuitTasks& operator=(const QuitTasks&) = delete;
  // Starts onQuit; a thread that cannot be started is logged.
  void Start(const std::function<void()>& onQuit);

 private:
  std::mutex mu_;
  std::list<std::jthread> tasks_;
};

// v in the reply byte form, without a trailing line feed. None for a value
// that has no JSON form.
std::optional<std::string> encodeJSON(const Json& v);

// Sets the JSON content type and writes v in the reply byte form plus one line
// feed; the status stays 200. A value that cannot be encoded writes nothing.
void writeJSON(Response& w, const Json& v);
// {"code":0,"data":payload,"msg":"ok"}; an empty payload is written as null.
void ok(Response& w, const Json& payload);
// The same with null for data. An overload rather than a default argument,
// which would need the complete JSON type wherever this is declared.
void ok(Response& w);
// The same envelope with a payload written straight into the reply: data
// writes exactly one value into the sink it is given (a record's Write, or a
// table of its own in ascending key order). sizeHint, the payload's expected
// size in bytes, lets a large reply be allocated once.
void okWith(Response& w, const std::function<void(base::JsonSink&)>& data, size_t sizeHint = 0);
// {"code":code,"msg":msg}, without "data".
void fail(Response& w, int64_t code, std::string_view msg);
// The health reply: {"code":0,"msg":"ok"} with "Cache-Control: no-store".
void statusProbe(Response& w);

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

using http::setHeader;

// ---------------------------------------------------------------- request readers

// The whole request body; empty when there is none.
std::string readBody(const Request& r);

// The first value of a query parameter, read from the raw request target
// after percent and plus decoding, so that a form body never counts as a
// query. Pairs with a malformed escape or a ";" are skipped.
std::optional<std::string> queryValue(const Request& r, std::string_view name);
// queryValue or "".
std::string queryString(const Request& r, std::string_view name);
inline std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }
// The first value of a query parameter, trimmed; "" when absent.
inline std::string trimmedQuery(const Request& r, std::string_view name) {
  return trimmed(queryString(r, name));
}
// The first value of the parameter as a decimal integer with an optional sign;
// 0 when absent, empty or malformed; clamped to the 64-bit limits.
int64_t atoiQuery(const Request& r, std::string_view name);

// The query "path" when not empty, else a non-empty "path" of the JSON body,
// else "". Nothing is trimmed.
std::string docPath(const Request& r);
std::string bodyPath(const Request& r);
// The first non-empty of the query "path", the query "root", the body's
// "path" and the body's "root"; "" when the body is needed and does not decode.
std::string codePathOf(const Request& r);

// Request records name their JSON keys with field() and are decoded by the
// rules of package decode.
using decode::decodeBody;
using decode::field;

// The request keys that more than one request takes, each spelled once
// here: a request's Fields() names these members by these functions.
template <typename R>
constexpr auto PathField() {
  return field("path", &R::Path);
}
template <typename R>
constexpr auto IDField() {
  return field("id", &R::ID);
}
template <typename R>
constexpr auto NameField() {
  return field("name", &R::Name);
}
template <typename R>
constexpr auto ContentField() {
  return field("content", &R::Content);
}
template <typename R>
constexpr auto NoteField() {
  return field("note", &R::Note);
}
template <typename R>
constexpr auto StatusField() {
  return field("status", &R::Status);
}
template <typename R>
constexpr auto ReasonField() {
  return field("reason", &R::Reason);
}
template <typename R>
constexpr auto IDsField() {
  return field("ids", &R::IDs);
}
template <typename R>
constexpr auto AllField() {
  return field("all", &R::All);
}
template <typename R>
constexpr auto BatchIDField() {
  return field("batch_id", &R::BatchID);
}
template <typename R>
constexpr auto ProposalIDField() {
  return field("proposal_id", &R::ProposalID);
}
template <typename R>
constexpr auto LeaseIDField() {
  return field("lease_id", &R::LeaseID);
}
template <typename R>
constexpr auto AgentIDField() {
  return field("agent_id", &R::AgentID);
}
template <typename R>
constexpr auto AuthorField() {
  return field("author", &R::Author);
}
template <typename R>
constexpr auto AuthorNameField() {
  return field("author_name", &R::AuthorName);
}
template <typename R>
constexpr auto BaseChecksumField() {
  return field("base_checksum", &R::BaseChecksum);
}
template <typename R>
constexpr auto ChangesField() {
  return field("changes", &R::Changes);
}

// Decodes the request's body into out; on failure answers 400 with
// "请求体解析失败: " and the fault, and returns false.
template <typename T>
bool decodeRequest(const Request& r, Response& w, T& out) {
  auto v = decodeBody<T>(readBody(r));
  if (!v) {
    fail(w, 400, "请求体解析失败: " + v.error().message());
    return false;
  }
  out = std::move(*v);
  return true;
}

// ---------------------------------------------------------------- error tables

// Each writes the failure reply for err; "msg" is the error's whole text.

// File operations; only the very values count, wrapped ones give 500.
void failErr(Response& w, const Error& err);
// Review targets; the values are found through wrapping too.
void failTargetErr(Response& w, const Error& err);
// The Go code index; other texts containing "not exist" give 404.
void failCodeErr(Response& w, const Error& err);
// The review engine; a refused submission gives 400 with its rejections.
void failReviewErr(Response& w, const Error& err);

// The agent registry's errors: not found 404, invalid 400, an unusable
// credential file 500 "凭据文件不可用: …", anything else 500 (logged).
void failAgentErr(Response& w, const Error& err);

// ---------------------------------------------------------------- the file channel

// A new outbox scanner over the services' agent registry and review store
// whose results become their notices, started and kept in s.scanner
// (agent_channel.cpp).
void startScanner(Services& s);

// ---------------------------------------------------------------- the local reviewer

// The local reviewer: the person at this computer.
struct LocalUser {
  std::string ID;    // "u_" and the name in lower case
  std::string Name;  // $USERNAME, else $USER (trimmed), else "本机用户"
  static constexpr auto Fields() {
    return std::tuple{field("id", &LocalUser::ID), field("name", &LocalUser::Name)};
  }
};
QO_JSON_WRITTEN_RECORD(LocalUser);
// Reads the environment on every call.
LocalUser localUser();
// The author defaults of the reviewer's own actions: an empty author becomes
// localUser's id, an empty author name its name; sent values stay.
void fillAuthor(std::string& author, std::string& authorName);

// ---------------------------------------------------------------- workspace

// The workspace store's state, or the empty state (both lists empty, never
// null) when there is no store.
workspace::State workspaceState(const Services& s);

}  // namespace qo::controller
