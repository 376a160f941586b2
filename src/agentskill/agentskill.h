// What agent tools are handed to work with the program: the JSON Schema of a
// change proposal, the same text wherever it is written, so that every
// channel accepts the same change blocks; the skill files (instructions with
// the schema beside them) for each agent tool; the MCP client configurations
// that make an agent host start the console program with the agent's
// credential file; and the two commands that write both. Rendering is text
// building; the disk is touched only through the Env each call is handed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/record.h"

namespace qo::agentskill {

using base::Error;
using base::ErrorDef;
using base::Result;

// The proposal's JSON Schema (draft-07) for at most maxBlocks change blocks
// (below 1: 20), indented by two spaces with every object's keys in ascending
// order and one closing line break. Never fails.
std::string Schema(int64_t maxBlocks);

// ---------------------------------------------------------------- skill files

// The skill formats, in the order "all" writes them.
inline constexpr std::array<std::string_view, 5> kSkillFormats = {"workbuddy", "claude", "hermes",
                                                                  "opencode", "generic"};

// The skill text of one format: front matter (not for "generic"), the body,
// the format's install section. Any other format, "all" included, fails with
// "未知格式 …".
Result<std::string> Render(std::string_view format);

// What a write left on disk: every path written, in order, and the error
// that ended the run, if one did. What was written before it stays.
struct Written {
  std::vector<std::string> Paths;
  std::optional<Error> Err;
};

// Writes out/<format>/SKILL.md ("AGENTS.md" for "generic") and
// "proposal.schema.json" beside it (files 0644, folders 0755), for one format
// or all five ("all"), through env. An empty out means "dist/skill".
Written Write(const std::string& out, std::string_view format, base::Env& env);

// ---------------------------------------------------------------- MCP configurations

// The MCP hosts, in the order "all" writes them.
inline constexpr std::array<std::string_view, 4> kMCPHosts = {"workbuddy", "claude", "hermes",
                                                              "opencode"};

// The credential path written where none was given.
inline constexpr std::string_view kTokenPlaceholder = "<填入 agents/agt_xxxx.token 的完整路径>";
// Written as "$schema" into "opencode.json".
inline constexpr std::string_view kOpenCodeSchemaURL = "https://opencode.ai/config.json";

// One host's configuration: the file name, where the user puts or merges it
// (display texts only) and the file's text.
struct MCPConfig {
  std::string Host;
  std::string FileName;
  std::vector<std::string> Targets;
  std::string Content;
};

// The configuration of one host that starts the console program at exe
// (blank: DefaultMCPExe of env) with QUILLORBIT_TOKEN_FILE set to tokenFile (blank:
// the placeholder) and, when home is not blank, QUILLORBIT_HOME set to it (see
// ConfigHome). Paths go in unchanged: JSON strings in JSON, YAML
// double-quoted scalars in YAML. Never the credential itself, only its path.
Result<MCPConfig> RenderMCP(std::string_view host, std::string_view exe, std::string_view tokenFile,
                            base::Env& env, std::string_view home = {});

// Writes out/<host>/<file name> (0644, folders 0755) for one host or all four
// ("all") through env. A blank out means "dist/mcp".
Written WriteMCP(const std::string& out, std::string_view host, std::string_view exe,
                 std::string_view tokenFile, base::Env& env, std::string_view home = {});

// The data folder a configuration must name for the console program to find
// the running program: dataDir made absolute, or "" when it is the folder the
// console program takes by itself (~/.quillorbit) or blank.
std::string ConfigHome(std::string_view dataDir);

// "quillorbit-mcp" in the folder of the running program, whose path is read
// through env ("" when it cannot be read), with ".exe" when the program's own
// name ends in ".exe".
std::string DefaultMCPExe(base::Env& env);
// The same for a given program path.
std::string MCPExeBeside(std::string_view programPath);

// ---------------------------------------------------------------- the self-test

// The desktop program's end-to-end check of one agent's MCP set-up: it starts
// the console program itself and talks MCP to it as an agent host would.
struct ProbeResult {
  bool OK = false;                 // the whole test passed
  std::vector<std::string> Tools;  // in the order listed; left out when empty
  int64_t ToolCount = 0;
  std::string Me;     // the text qo_me returned; left out when empty
  std::string Error;  // the first failure; left out when empty
  int64_t DurationMS = 0;
  static constexpr auto Fields() {
    using base::field;
    using base::kOmitEmpty;
    using R = ProbeResult;
    return std::tuple{field("ok", &R::OK),
                      field("tools", &R::Tools, kOmitEmpty),
                      field("tool_count", &R::ToolCount),
                      field("me", &R::Me, kOmitEmpty),
                      field("error", &R::Error, kOmitEmpty),
                      field("duration_ms", &R::DurationMS)};
  }
};
QO_JSON_WRITTEN_RECORD(ProbeResult);

// Starts exe with "--home" home (and "--token-file", "--base-url" when
// given) on pipes, then initialize, tools/list and a call of qo_me, within
// timeout (20 s when below 1 ms) on clock and until stop. The inherited
// QUILLORBIT_HOME, QUILLORBIT_TOKEN_FILE and QUILLORBIT_TOKEN are replaced by
// the test's own, so the credential tested is the one named. Never fails:
// failures are in the result. The program is ended and reaped on every way
// out.
ProbeResult Probe(const base::Clock& clock, std::stop_token stop, const std::string& exe,
                  std::chrono::milliseconds timeout, const std::string& home,
                  const std::string& tokenFile, const std::string& baseURL);

// ---------------------------------------------------------------- the two commands

// The commands "agent-skill" and "mcp-config" of the desktop program: args
// are the arguments after the command's name; the result is the exit code
// (0 done, 1 the generation failed, 2 a bad option). They print to standard
// output and standard error and touch the disk through env.
int agentSkillCmd(const std::vector<std::string>& args, base::Env& env);
int mcpConfigCmd(const std::vector<std::string>& args, base::Env& env);

}  // namespace qo::agentskill
