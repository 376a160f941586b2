// The console program's bridge to the desktop program: it finds the running
// program through the discovery file "agent.json", chooses the agent's
// credential, calls the agent REST API one request at a time, offers that API
// as 15 MCP tools and speaks MCP (JSON-RPC 2.0, one object a line) on its
// standard streams. With the desktop program it shares only the data folder's
// rule (package appdata) and the discovery record (package agentruntime).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agentruntime/agentruntime.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"

namespace qo::agentmcp {

using base::Error;
using base::Json;
using base::Result;

inline constexpr std::string_view kDiscoveryFile = agentruntime::kFileName;
inline constexpr std::string_view kDefaultAgentAPI = agentruntime::kAgentAPI;
// A heartbeat older than this says the desktop program is gone.
inline constexpr std::chrono::seconds kStaleAfter{30};
inline constexpr std::chrono::seconds kDefaultTimeout{30};
// The largest reply body held; a longer one is an error.
inline constexpr size_t kMaxBody = 32u << 20;

// ---------------------------------------------------------------- discovery

// The record of "agent.json", as the desktop program writes it. This program
// uses the port, the API path and the heartbeat, and shows pid and version.
using agentruntime::Info;

// The data folder by the desktop program's own rule (appdata::Locate) with the
// option as its override; without one the error names this program's --home.
Result<std::string> ResolveHome(std::string_view option);
// Reads "agent.json" in the data folder through env; errors say what the user
// should do.
Result<Info> ReadDiscovery(const std::string& home, base::Env& env);
// "http://127.0.0.1:<port>" and the API path ("/api/agent/v1" when blank).
std::string BaseURLFromInfo(const Info& info);
// Whether the heartbeat is missing or more than 30 s before now.
bool Stale(int64_t nowUnix, const Info& info);

// ---------------------------------------------------------------- credential

struct Credential {
  std::string Token;
  std::string Source;  // "env:QUILLORBIT_TOKEN", "--token-file:<path>", "sole-token:<path>", ...
};
// The first source that yields a credential: QUILLORBIT_TOKEN, the token-file
// option, QUILLORBIT_TOKEN_FILE, QUILLORBIT_AGENT, the only "*.token" file;
// the files are read through env.
Result<Credential> ResolveToken(std::string_view tokenFileOption, const std::string& home,
                                base::Env& env);

// ---------------------------------------------------------------- HTTP

// How a request failed before a whole reply came.
enum class Fault {
  kNone,
  kConnect,   // no connection could be made: nothing was sent
  kTimeout,   // the deadline passed
  kLost,      // sent, but the reply was lost or cut short
  kCanceled,  // the caller stopped it
};

struct HTTPRequest {
  std::string method;
  std::string url;  // absolute, "http://host:port/path?query"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{kDefaultTimeout};
  size_t maxBody = kMaxBody;
  // Whether a GET that went out whole on a kept connection, which then
  // closed without a byte of reply, is sent once more on a fresh one.
  bool mayResend = true;
};

struct HTTPResponse {
  int status = 0;  // 0: no reply came
  std::string body;
  bool truncated = false;  // the body went past maxBody and was cut there
  Fault fault = Fault::kNone;
  std::string error;  // what failed, for the messages
  int sent = 0;       // how many times the whole request went out
};

// Sends one request and waits for its reply, at most the request's timeout
// or until stop is requested.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual HTTPResponse Do(const HTTPRequest& req, std::stop_token stop) = 0;
};
// Plain HTTP/1.1 over kept connections, one pool for the process, on the
// system clock.
std::shared_ptr<HTTPClient> DefaultHTTPClient();
// The same with a pool of its own, whose deadlines and kept connections'
// ages run on clock.
std::shared_ptr<HTTPClient> NewHTTPClient(const base::Clock& clock);

// Go's compact duration text: 30s, 1m0s, 1m15s, 15m15s, 300ms.
std::string FormatDuration(std::chrono::nanoseconds d);

// The agent REST API's reply body.
struct Envelope {
  int64_t Code = 0;
  std::string Msg;
  std::optional<Json> Data;  // none when absent or null
};

struct Reply {
  int Status = 0;  // 0 when no reply came
  // Code and Msg; Data only when the body needed the full decoder (see Data).
  Envelope Env;
  std::string Raw;
  std::optional<Error> Err;
  Fault fault = Fault::kNone;
  int sent = 0;  // how many times the whole request went out
  bool OK() const { return !Err && Status >= 200 && Status <= 299; }
  // The text a tool hands back to the agent.
  std::string Text() const;
  // The envelope's "data" as a value.
  std::optional<Json> Data() const;

  // Where "data" lies in Raw when the envelope was read off the body
  // without decoding it.
  bool scanned_ = false;
  size_t dataAt_ = 0;
  size_t dataLen_ = 0;
  std::string dataText_;  // "data" laid out as the tool text holds it
};

using Query = std::map<std::string, std::vector<std::string>>;

// One call to the agent REST API; made afresh for every tool call.
struct Client {
  std::string BaseURL;
  std::string Token;                 // empty: no credential is sent
  std::shared_ptr<HTTPClient> HTTP;  // none: DefaultHTTPClient()
  // Whether the HTTP client may send a GET again itself (HTTPRequest).
  bool MayResend = true;
  // path is appended to BaseURL; a timeout of 0 or less means 30 s; body,
  // when given, is sent as compact JSON.
  Reply Call(std::stop_token stop, std::string_view method, std::string_view path,
             const Query& query, std::chrono::milliseconds timeout,
             const std::optional<Json>& body) const;
};

// ---------------------------------------------------------------- tools

// The MCP tool descriptor.
struct Tool {
  std::string name;
  std::string description;
  Json inputSchema;
};
// The 15 tools in catalogue order, built once.
const std::vector<Tool>& Tools();
// A descriptor as MCP lists it: "name", "description", "inputSchema".
Json ToolJSON(const Tool& t);

// What Serve and the tools need from the entry.
struct Options {
  std::string Home;
  std::string TokenFile;
  std::string BaseURL;
  std::string Version;
  // None: DefaultHTTPClient(), or with a clock one of its own on that clock.
  std::shared_ptr<HTTPClient> HTTP;
  std::function<void(std::string_view line)> Log;  // none: discarded
  const base::Clock* clock = nullptr;              // none: the system clock
  base::Env& env;                                  // the discovery file's and the credential's
};

struct ToolReply {
  std::string text;
  bool isError = false;
  bool utf8 = false;  // text is known to be valid UTF-8
};

// One standard-input connection: caches the discovery record (looked at
// before every call, read again when the file changed) and the credential
// (kept once found).
class Session {
 public:
  Session(Options opt, std::string home);
  // The arguments are the call's own: a tool forwards a long value (a whole
  // new text) from them without copying it.
  ToolReply Call(std::stop_token stop, std::string_view name, Json args);
  // The server version that "initialize" reports: the option, or "dev".
  std::string version() const;
  std::string tokenSource() const;
  const std::string& home() const { return home_; }
  const Options& options() const { return opt_; }
  const base::Clock& clock() const;

  // One REST call with the retry rule: a transport error is tried once more
  // at once (a POST only when no connection could be made), unless a base-url
  // option is set. A GET goes out whole at most twice (once with a base-url
  // option), the HTTP client's own resend on a fresh connection included.
  ToolReply call(std::stop_token stop, std::string_view method, std::string_view path,
                 const Query& query, std::chrono::milliseconds timeout,
                 const std::optional<Json>& body);

 private:
  Result<Client> client(bool refresh);

  Options opt_;
  std::string home_;
  mutable std::mutex mu_;
  std::string token_;
  std::string tokenSrc_;
  Info info_;
  base::Clock::mono_point infoAt_{};
  bool infoValid_ = false;
  std::string discoveryPath_;
  struct stat infoStat_ {};  // the file as it was when info_ was read
  int64_t infoReadAt_ = 0;   // when, in wall-clock nanoseconds
};

// ---------------------------------------------------------------- MCP server

// Answers JSON-RPC requests read from inFd on outFd, strictly in turn, until
// the end of input or stop. Errors: unreadable input, a failed write, a data
// folder that cannot be resolved.
Result<void> Serve(std::stop_token stop, int inFd, int outFd, Options opt);

// The print-tools text: {"home", "tools"} indented, one closing line break.
std::string PrintTools(const std::string& home);

// ---------------------------------------------------------------- app watcher

struct WatchOptions {
  std::string home;
  std::string baseURL;  // the base-url option; blank: from "agent.json"
  // None: the default (or, with a clock, one on that clock), 1.5 s per request.
  std::shared_ptr<HTTPClient> HTTP;
  std::chrono::nanoseconds interval{0};  // 0 or less: 2 s
  int failureLimit = 0;                  // 0 or less: 3
  std::function<void(std::string_view line)> log;
  const base::Clock* clock = nullptr;  // none: the system clock
  base::Env& env;                      // the discovery file's
};

// Polls the desktop program's health on a thread of its own and calls gone
// once it is judged gone: after it answered once, failureLimit failed checks
// in a row, or its discovery file withdrawn. Before the first answer every
// failure is ignored. Stopping the thread ends it silently.
std::jthread WatchApp(WatchOptions opts, std::function<void()> gone);

// Whether GET "/api/health" on the root's scheme, host and port answers
// with a status in 200..399.
bool HealthOK(std::string_view apiRoot, HTTPClient& http, std::stop_token stop = {});

}  // namespace qo::agentmcp
