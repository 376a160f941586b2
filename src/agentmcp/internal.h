// The package's own helpers, shared by its files and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agentmcp/agentmcp.h"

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

// The value trimmed when it is a string; "" otherwise.
std::string argString(const Json& args, std::string_view name);

enum class ArgIntState { kAbsent, kPresent, kOutOfRange };
struct ArgInt {
  ArgIntState state = ArgIntState::kAbsent;
  int64_t value = 0;
  bool present() const { return state == ArgIntState::kPresent; }
};
// A JSON number truncated toward zero; any other kind counts as absent; a
// number beyond 64 bits is out of range, never converted.
ArgInt argInt(const Json& args, std::string_view name);

// The reply as an object: "http", "ok" and either "error" or the envelope.
Json envMap(const Reply& r);
// {"error": code, "msg": msg, "ok": false}, flagged as an error.
ToolReply toolError(std::string_view code, std::string_view msg);

// The schemas of qo_propose and qo_submit_revision for a block limit.
Json proposeInputSchema(int maxBlocks);
Json revisionInputSchema(int maxBlocks);

// The text "initialize" hands the agent host.
std::string_view serverInstructions();

}  // namespace qo::agentmcp
