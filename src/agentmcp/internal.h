// The package's own helpers, shared by its files and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "agentmcp/agentmcp.h"
#include "base/record.h"

namespace qo::agentmcp {

// ---------------------------------------------------------------- JSON text

// v as JSON (indent < 0: compact) with "<", ">", "&", U+2028 and U+2029
// escaped; the keys in the order v holds them.
std::string dumpEscaped(const Json& v, int indent);
// A copy whose objects have their keys in ascending byte order.
Json sortKeys(const Json& v);
// Indented by two spaces, keys sorted, "<", ">" and "&" escaped; the
// one-line "marshal_failed" object should encoding ever fail.
std::string mustJSON(const Json& v);
// Compact, keys sorted, "<", ">" and "&" escaped: request bodies and replies.
std::string compactJSON(const Json& v);

// Whether s is valid UTF-8 (no surrogates, nothing past U+10FFFF).
bool validUTF8(std::string_view s);
// The bytes of a string a writer must look at: see appendJSONString.
const std::array<uint8_t, 256>& stringBytes();

// Appends s as a JSON string the way dumpEscaped writes it, without making a
// value of it; false (and nothing appended) when s is not valid UTF-8.
// knownValid skips the check for a text made of checked parts.
bool appendJSONString(std::string& out, std::string_view s, bool knownValid = false);

// The environment variable trimmed; "" when unset.
std::string envTrimmed(const char* name);

// ---------------------------------------------------------------- URLs

struct URLParts {
  std::string scheme;  // "http" or "https"
  std::string host;    // with the port, as written
  std::string target;  // path and query, "/" when empty
};
// Splits an absolute http(s) URL; none when it has no scheme or no host.
std::optional<URLParts> splitURL(std::string_view url);
// Go's url.Values.Encode: names ascending, values escaped, a blank as "+".
std::string encodeQuery(const Query& q);

// ---------------------------------------------------------------- tool arguments

// An argument's value (none when absent) trimmed when it is a string; ""
// otherwise.
std::string argText(const Json* value);

enum class ArgIntState { kAbsent, kPresent, kOutOfRange };
struct ArgInt {
  ArgIntState state = ArgIntState::kAbsent;
  int64_t value = 0;
  bool present() const { return state == ArgIntState::kPresent; }
};
// A JSON number truncated toward zero; any other kind counts as absent; a
// number beyond 64 bits is out of range, never converted.
ArgInt argInteger(const Json* value);

// ---------------------------------------------------------------- the texts handed back

// A reply or a refusal as the tool text and the ping show it: whether it
// succeeded, the HTTP status, and either the error or the envelope's code,
// message and data; what a shape lacks is left out. Its keys are in the
// order the texts sort them into.
struct ReplyView {
  std::optional<int64_t> Code;
  std::optional<Json> Data;
  std::optional<std::string> Error;
  std::optional<int64_t> HTTP;
  std::optional<std::string> Msg;
  bool OK = false;
  static constexpr auto Fields() {
    using R = ReplyView;
    using base::field;
    using base::kOmitEmpty;
    return std::tuple{field("code", &R::Code, kOmitEmpty),   field("data", &R::Data, kOmitEmpty),
                      field("error", &R::Error, kOmitEmpty), field("http", &R::HTTP, kOmitEmpty),
                      field("msg", &R::Msg, kOmitEmpty),     field("ok", &R::OK)};
  }
};
QO_JSON_WRITTEN_RECORD(ReplyView);

// The credential's part of the ping: its source, or why none was found.
struct TokenView {
  std::optional<std::string> Msg;
  bool OK = false;
  std::optional<std::string> Source;
  static constexpr auto Fields() {
    using R = TokenView;
    using base::field;
    using base::kOmitEmpty;
    return std::tuple{field("msg", &R::Msg, kOmitEmpty), field("ok", &R::OK),
                      field("source", &R::Source, kOmitEmpty)};
  }
};
QO_JSON_WRITTEN_RECORD(TokenView);

// What qo_ping answers: the discovery record, the ping's reply (or the error
// of trying) and the credential.
struct PingView {
  std::string AgentAPI;
  std::string AppVersion;
  std::optional<std::string> Error;
  int64_t HeartbeatAt = 0;
  std::string Home;
  bool OK = false;
  int64_t PID = 0;
  std::optional<ReplyView> Ping;
  int64_t Port = 0;
  bool Stale = false;
  TokenView Token;
  static constexpr auto Fields() {
    using R = PingView;
    using I = agentruntime::Info;
    using base::field;
    using base::kOmitEmpty;
    using base::like;
    return std::tuple{like(&I::AgentAPI, &R::AgentAPI),
                      like(&I::AppVersion, &R::AppVersion),
                      field("error", &R::Error, kOmitEmpty),
                      like(&I::HeartbeatAt, &R::HeartbeatAt),
                      like(&I::Home, &R::Home),
                      field("ok", &R::OK),
                      like(&I::PID, &R::PID),
                      field("ping", &R::Ping, kOmitEmpty),
                      like(&I::Port, &R::Port),
                      field("stale", &R::Stale),
                      field("token", &R::Token)};
  }
};
static_assert(base::KeysAscending<PingView>());
QO_JSON_WRITTEN_RECORD(PingView);

// The reply as the ping shows it: the status, whether it succeeded, and
// either the error or the envelope.
ReplyView envView(const Reply& r);
// {"error": code, "msg": msg, "ok": false}, flagged as an error.
ToolReply toolError(std::string_view code, std::string_view msg);

// The schemas of qo_propose and qo_submit_revision for a block limit.
Json proposeInputSchema(int maxBlocks);
Json revisionInputSchema(int maxBlocks);

// The text "initialize" hands the agent host.
std::string_view serverInstructions();

}  // namespace qo::agentmcp
