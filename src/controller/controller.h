// The handlers of the local HTTP API, the reply envelope they answer with,
// the request readers, the error-to-code tables and the wiring of the shared
// services (Configure, Close).
//
// Every unit that includes this header must be compiled with the cpp-httplib
// pkg-config flags; linking qo_controller carries them.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/base.h"
#include "base/json.h"

namespace qo::workspace {
class Store;
}
namespace qo::settings {
class Store;
}
namespace qo::notice {
class Store;
}
namespace qo::review {
class Store;
}
namespace qo::codeindex {
class Indexer;
}

namespace qo::controller {

using base::Error;
using base::Json;
using base::Result;
using Request = httplib::Request;
using Response = httplib::Response;
using Handler = std::function<void(const Request&, Response&)>;

// ---------------------------------------------------------------- start-up record

// The desktop shell's window operations; the shell fills it.
struct WindowHost;

// What the program's entry hands to Configure.
struct Config {
  std::string AppName;
  std::string Root;      // folder to show first; may be empty
  std::string OpenFile;  // absolute path of the file to open at start; may be empty
  std::function<void()> OnQuit;
  std::shared_ptr<WindowHost> Windows;  // none: single-window operation
};

// ---------------------------------------------------------------- shared services

// Builds the services every handler uses, in this order: workspace store,
// data folder, settings, notices, review repository and review store, code
// indexer. Never fails: a service that cannot load its state runs empty and
// the fault is logged. A second call closes the previous review store first.
void Configure(Config cfg);
// Closes the review store, which writes every queued save first. The
// reference stays set: later operations get the store's "closed" error.
void Close();

// The service references. Configure sets them before the server listens and
// Close only closes; handlers read them without a lock, each service guards
// its own state.
extern Config appConfig;
extern std::shared_ptr<WindowHost> windowHost;
extern std::shared_ptr<workspace::Store> workspaceStore;
extern std::shared_ptr<settings::Store> settingsStore;  // none when the data folder is unknown
extern std::shared_ptr<notice::Store> noticeStore;
extern std::shared_ptr<review::Store> reviewStore;
extern std::shared_ptr<codeindex::Indexer> codeIndexer;

// ---------------------------------------------------------------- reply envelope

// A payload built as a table keyed by name: its keys are written in ascending
// byte order. Records keep their declared field order through their to_json.
using Table = std::map<std::string, Json>;

// The reply byte form: compact, "<", ">", "&", U+2028 and U+2029 as \u
// escapes, every byte outside valid UTF-8 as \ufffd, no trailing line feed.
// None for a value that has no JSON form (a NaN or an infinite number).
std::optional<std::string> encodeJSON(const Json& v);

// Sets the JSON content type and writes v in the reply byte form plus one line
// feed; the status stays 200. A value that cannot be encoded writes nothing.
void writeJSON(Response& w, const Json& v);
// {"code":0,"data":payload,"msg":"ok"}; an empty payload is written as null.
void ok(Response& w, const Json& payload = nullptr);
// {"code":code,"msg":msg}, without "data".
void fail(Response& w, int64_t code, std::string_view msg);
// The health reply: {"code":0,"msg":"ok"} with "Cache-Control: no-store".
void statusProbe(Response& w);

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// Replaces every value of a reply header (httplib's set_header adds one more).
void setHeader(Response& w, const std::string& key, const std::string& value);

// ---------------------------------------------------------------- request readers

// The whole request body; empty when there is none.
std::string readBody(const Request& r);

// The first value of a query parameter, read from the raw request target
// after percent and plus decoding, so that a form body never counts as a
// query. Pairs with a malformed escape or a ";" are skipped.
std::optional<std::string> queryValue(const Request& r, std::string_view name);
// queryValue or "".
std::string queryString(const Request& r, std::string_view name);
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

// -- decoding a JSON body into a request record
//
// A request record names its JSON keys in a static Fields():
//
//   struct saveReq {
//     std::string Path;
//     bool Force = false;
//     static auto Fields() { return std::tuple{field("path", &saveReq::Path),
//                                              field("force", &saveReq::Force)}; }
//   };
//
// Decoding follows the rules the page and the agents rely on: keys the record
// lacks are ignored; a key matches its field regardless of letter case, an
// exact match preferred; null leaves a field as it is (and empties a list or
// an optional); a wrong JSON type, a fraction, an exponent or an overflow for
// an integer field, malformed JSON and an empty body are errors. Field types:
// std::string, bool, int64_t, int, double, Json, std::vector<T>,
// std::optional<T>, nested records with Fields(), and records with from_json.

template <typename T, typename M>
struct FieldRef {
  const char* name;
  M T::*member;
};
template <typename T, typename M>
constexpr FieldRef<T, M> field(const char* name, M T::*member) {
  return {name, member};
}

namespace detail {

// Thrown inside the decoder only; decodeBody turns it into an error.
struct DecodeError {
  std::string text;
};
[[noreturn]] void wrongType(const Json& j, std::string_view where, std::string_view want);
bool sameKeyFolded(std::string_view a, std::string_view b);
// The JSON value of body; invalid UTF-8 becomes U+FFFD first.
Result<Json> parseBody(std::string_view body);

template <typename T>
concept Record = requires {
  T::Fields();
};

void decodeValue(const Json& j, std::string& out, std::string_view where);
void decodeValue(const Json& j, bool& out, std::string_view where);
void decodeValue(const Json& j, int64_t& out, std::string_view where);
void decodeValue(const Json& j, int& out, std::string_view where);
void decodeValue(const Json& j, double& out, std::string_view where);
void decodeValue(const Json& j, Json& out, std::string_view where);

template <Record T>
void decodeValue(const Json& j, T& out, std::string_view where);

template <typename T>
void decodeValue(const Json& j, std::vector<T>& out, std::string_view where) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) wrongType(j, where, "list");
  out.clear();
  out.reserve(j.size());
  for (const auto& e : j) {
    T v{};
    decodeValue(e, v, where);
    out.push_back(std::move(v));
  }
}

template <typename T>
void decodeValue(const Json& j, std::optional<T>& out, std::string_view where) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  T v{};
  decodeValue(j, v, where);
  out = std::move(v);
}

// A record of another package that brings its own from_json.
template <typename T>
requires(!Record<T> && requires(const Json& x, T& t) {
  from_json(x, t);
}) void decodeValue(const Json& j, T& out, std::string_view where) {
  if (j.is_null()) return;
  try {
    from_json(j, out);
  } catch (const std::exception& e) {
    throw DecodeError{std::string(where) + ": " + e.what()};
  }
}

template <Record T>
void decodeValue(const Json& j, T& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_object()) wrongType(j, where, "object");
  auto fields = T::Fields();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    bool done = std::apply(
        [&](auto&... f) {
          return ((key == f.name ? (decodeValue(*it, out.*(f.member), f.name), true) : false) ||
                  ...);
        },
        fields);
    if (done) continue;
    std::apply(
        [&](auto&... f) {
          return ((sameKeyFolded(key, f.name) ? (decodeValue(*it, out.*(f.member), f.name), true)
                                              : false) ||
                  ...);
        },
        fields);
  }
}

}  // namespace detail

// Decodes body into a fresh T.
template <typename T>
Result<T> decodeBody(std::string_view body) {
  auto j = detail::parseBody(body);
  if (!j) return base::Fail(j.error());
  T out{};
  try {
    detail::decodeValue(*j, out, "request");
  } catch (const detail::DecodeError& e) {
    return base::Fail(Error::New(e.text));
  }
  return out;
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

// ---------------------------------------------------------------- guards

// The agent credential the request carries: "Authorization" after a
// "Bearer " prefix in any case, else "X-Quillorbit-Token"; trimmed; "" if none.
std::string requestToken(const Request& r);

inline constexpr std::string_view kHumanOnlyMessage =
    "智能体凭据不能调用人工评审接口：接受/否决/放行只能由人操作";
// Refuses, with 403, every request that carries an agent credential, valid or not.
Handler HumanOnly(Handler next);

// ---------------------------------------------------------------- request scope

// The stop signal of the request that runs on this thread: requested when the
// server drops the connection at the end of a shutdown. Handlers that wait for
// a long time watch it; outside a request it never fires.
std::stop_token requestStopToken();

// Installs a request's stop signal for the current thread (the server does it).
class RequestScope {
 public:
  explicit RequestScope(std::stop_token token);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  std::stop_token prev_;
};

// ---------------------------------------------------------------- handler groups

struct cHealth {
  void Index(const Request& r, Response& w) const;
};

// The local reviewer: the person at this computer.
struct LocalUser {
  std::string ID;    // "u_" and the name in lower case
  std::string Name;  // $USERNAME, else $USER (trimmed), else "本机用户"
};
// Reads the environment on every call.
LocalUser localUser();
// The author defaults of the reviewer's own actions: an empty author becomes
// localUser's id, an empty author name its name; sent values stay.
void fillAuthor(std::string& author, std::string& authorName);

// Start-up data and quitting (the window operations come with the desktop shell).
struct cApp {
  void Init(const Request& r, Response& w) const;
  void Quit(const Request& r, Response& w) const;
};

// File operations behind the editor and the sidebar.
struct cFs {
  void Home(const Request& r, Response& w) const;
  void List(const Request& r, Response& w) const;
  void Stat(const Request& r, Response& w) const;
  void Read(const Request& r, Response& w) const;
  void Raw(const Request& r, Response& w) const;
  void Save(const Request& r, Response& w) const;
  void Create(const Request& r, Response& w) const;
  void Rename(const Request& r, Response& w) const;
  void Delete(const Request& r, Response& w) const;
  void Reveal(const Request& r, Response& w) const;
};

// The sidebar's roots and the last folder.
struct cWorkspace {
  void State(const Request& r, Response& w) const;
  void AddRoot(const Request& r, Response& w) const;
  void RemoveRoot(const Request& r, Response& w) const;
  void TouchDir(const Request& r, Response& w) const;
};

struct cSettings {
  void Get(const Request& r, Response& w) const;
  void Save(const Request& r, Response& w) const;
};

struct cNotice {
  void List(const Request& r, Response& w) const;
  void Read(const Request& r, Response& w) const;
};

// The Go code index.
struct cCode {
  void Target(const Request& r, Response& w) const;
  void Index(const Request& r, Response& w) const;
  void Reindex(const Request& r, Response& w) const;
  void Definition(const Request& r, Response& w) const;
  void References(const Request& r, Response& w) const;
};

// Review documents, opinions, insertions, and the reviewer's decisions.
struct cReview {
  // documents, opinions and insertions
  void Target(const Request& r, Response& w) const;
  void Get(const Request& r, Response& w) const;
  void Acquire(const Request& r, Response& w) const;
  void Release(const Request& r, Response& w) const;
  void Revisions(const Request& r, Response& w) const;
  void VersionContent(const Request& r, Response& w) const;
  void AddOpinion(const Request& r, Response& w) const;
  void UpdateOpinion(const Request& r, Response& w) const;
  void SetOpinionStatus(const Request& r, Response& w) const;
  void DeleteOpinion(const Request& r, Response& w) const;
  void CompleteOpinion(const Request& r, Response& w) const;
  void ReplyOpinion(const Request& r, Response& w) const;
  void AddRevision(const Request& r, Response& w) const;
  void DeleteRevision(const Request& r, Response& w) const;
  // decisions
  void Commit(const Request& r, Response& w) const;
  void Export(const Request& r, Response& w) const;
  void CloseBatch(const Request& r, Response& w) const;
  void SyncBatches(const Request& r, Response& w) const;
  void ApplyProposal(const Request& r, Response& w) const;
  void WithdrawProposal(const Request& r, Response& w) const;
  void ApplyRevision(const Request& r, Response& w) const;
  void AcceptRevision(const Request& r, Response& w) const;
  void RejectRevision(const Request& r, Response& w) const;
  void ReleaseVersion(const Request& r, Response& w) const;
};

}  // namespace qo::controller
