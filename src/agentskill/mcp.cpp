// The MCP client configurations: one server entry "quillorbit" that starts
// the console program with the agent's credential file in its environment,
// in the shape each host reads.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "agentskill/agentskill.h"
#include "agentskill/internal.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"

namespace qo::agentskill {

namespace {

using base::Json;

inline constexpr ErrorDef ErrNoMCPExe{"无法确定 quillorbit-mcp 路径，请用 --exe 指定"};

constexpr std::string_view kServerName = "quillorbit";
constexpr std::string_view kTokenFileVar = "QUILLORBIT_TOKEN_FILE";
// The variable the console program takes its data folder from when started
// without --home, as every host starts it.
constexpr std::string_view kHomeVar = "QUILLORBIT_HOME";

// The console program's path: the given one trimmed, else the default beside
// this program. Paths go in as they are: a backslash is a file-name
// character on this system, not a separator.
Result<std::string> normalisePath(std::string_view exe, base::Env& env) {
  std::string path(base::TrimSpace(exe));
  if (path.empty()) path = DefaultMCPExe(env);
  if (path.empty()) return base::Fail(ErrNoMCPExe);
  return path;
}

// Two-space indentation, keys in the order built (records in field order,
// tables sorted), "<", ">" and "&" as they are, one closing line break.
std::string marshalJSON(const Json& v) {
  return v.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// A YAML double-quoted scalar: backslash, quote and control characters
// escaped, so that no path can end the value or start a new key.
std::string yamlQuoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The variables in ascending order.
Json envTable(const std::string& tokenFile, const std::string& home) {
  Json env = Json::object();
  if (!home.empty()) env[std::string(kHomeVar)] = home;
  env[std::string(kTokenFileVar)] = tokenFile;
  return env;
}

// mcpServersFile of Claude Desktop and WorkBuddy.
std::string mcpServersFile(const std::string& exe, const std::string& tokenFile,
                           const std::string& home) {
  Json server = Json::object();
  server["command"] = exe;
  server["args"] = Json::array();
  server["env"] = envTable(tokenFile, home);
  return marshalJSON(
      Json::object({{"mcpServers", Json::object({{std::string(kServerName), server}})}}));
}

// openCodeFile of OpenCode.
std::string openCodeFile(const std::string& exe, const std::string& tokenFile,
                         const std::string& home) {
  Json server = Json::object();
  server["type"] = "local";
  server["command"] = Json::array({exe});
  server["environment"] = envTable(tokenFile, home);
  Json file = Json::object();
  file["$schema"] = kOpenCodeSchemaURL;
  file["mcp"] = Json::object({{"servers", Json::object({{std::string(kServerName), server}})}});
  return marshalJSON(file);
}

std::string hermesText(const std::string& exe, const std::string& tokenFile,
                       const std::string& home) {
  const std::string homeLine =
      home.empty() ? "" : fmt::format("      {}: {}\n", kHomeVar, yamlQuoted(home));
  return fmt::format(
      "# 合并到 quillorbit 的 Hermes config.yaml（不要整份覆盖，只加这一段）\n"
      "mcp_servers:\n"
      "  quillorbit:\n"
      "    command: {}\n"
      "    args: []\n"
      "    env:\n"
      "{}"
      "      QUILLORBIT_TOKEN_FILE: {}\n"
      "    enabled: true\n",
      yamlQuoted(exe), homeLine, yamlQuoted(tokenFile));
}

}  // namespace

Result<MCPConfig> RenderMCP(std::string_view host, std::string_view exe, std::string_view tokenFile,
                            base::Env& env, std::string_view home) {
  auto path = normalisePath(exe, env);
  if (!path) return base::Fail(path.error());
  std::string token(base::TrimSpace(tokenFile));
  if (token.empty()) token = kTokenPlaceholder;
  const std::string dataDir(base::TrimSpace(home));

  MCPConfig c{.Host = std::string(host)};
  if (host == "claude") {
    c.FileName = "claude_desktop_config.json";
    c.Content = mcpServersFile(*path, token, dataDir);
    c.Targets = {"%APPDATA%\\Claude\\claude_desktop_config.json",
                 "~/Library/Application Support/Claude/claude_desktop_config.json（macOS）"};
  } else if (host == "workbuddy") {
    c.FileName = "mcp.json";
    c.Content = mcpServersFile(*path, token, dataDir);
    c.Targets = {"%USERPROFILE%\\.workbuddy\\mcp.json（合并到已有 mcpServers，不要整份覆盖）"};
  } else if (host == "opencode") {
    c.FileName = "opencode.json";
    c.Content = openCodeFile(*path, token, dataDir);
    c.Targets = {"<项目目录>/opencode.json（项目级，推荐）",
                 "~/.config/opencode/opencode.json（全局）"};
  } else if (host == "hermes") {
    c.FileName = "hermes-mcp.yaml";
    c.Content = hermesText(*path, token, dataDir);
    c.Targets = {"%LOCALAPPDATA%\\hermes\\config.yaml（Windows 桌面版）",
                 "~/.hermes/config.yaml（便携版 / macOS / Linux）"};
  } else {
    return base::Fail(
        Error::New(fmt::format("未知宿主 {}（可选 workbuddy / claude / hermes / opencode / all）",
                               base::QuoteJSON(host))));
  }
  return c;
}

Written WriteMCP(const std::string& out, std::string_view host, std::string_view exe,
                 std::string_view tokenFile, base::Env& env, std::string_view home) {
  const std::string root = base::IsBlank(out) ? base::JoinPath({"dist", "mcp"}) : out;
  Written w;
  for (std::string_view h : chosen(host, kMCPHosts)) {
    auto cfg = RenderMCP(h, exe, tokenFile, env, home);
    if (!cfg) {
      w.Err = cfg.error();
      return w;
    }
    const std::string dir = base::JoinPath({root, h});
    if (auto made = base::MkdirAll(dir, 0755, env); !made) {
      w.Err = made.error();
      return w;
    }
    const std::string path = base::JoinPath({dir, cfg->FileName});
    if (auto res = writeShared(path, cfg->Content, env); !res) {
      w.Err = res.error();
      return w;
    }
    w.Paths.push_back(path);
  }
  return w;
}

std::string MCPExeBeside(std::string_view programPath) {
  if (programPath.empty()) return "";
  std::string name = "quillorbit-mcp";
  if (base::ToLower(base::Ext(base::BaseName(programPath))) == ".exe") name += ".exe";
  return base::JoinPath({base::DirName(programPath), name});
}

std::string ConfigHome(std::string_view dataDir) {
  std::string dir(base::TrimSpace(dataDir));
  if (dir.empty()) return "";
  // A host starts the console program in a folder of its own choosing.
  if (auto abs = base::AbsPath(dir)) dir = *abs;
  dir = base::CleanPath(dir);
  const char* homeVar = std::getenv("HOME");
  const std::string_view userHome = base::TrimSpace(homeVar == nullptr ? "" : homeVar);
  if (!userHome.empty() && dir == base::CleanPath(base::JoinPath({userHome, ".quillorbit"}))) {
    return "";
  }
  return dir;
}

std::string DefaultMCPExe(base::Env& env) {
  return MCPExeBeside(base::ExecutablePath(env).value_or(""));
}

std::vector<std::string_view> chosen(std::string_view choice,
                                     std::span<const std::string_view> all) {
  if (choice == "all") return {all.begin(), all.end()};
  return {choice};
}

Result<void> writeShared(const std::string& path, std::string_view data, base::Env& env) {
  return base::WriteFileAtomic(path, data, 0644, env);
}

}  // namespace qo::agentskill
