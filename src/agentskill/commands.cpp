// The commands "agent-skill" and "mcp-config": options, what they print and
// their exit codes. A bad option prints the usage and gives 2, "-h" gives 0.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "agentskill/agentskill.h"
#include "agentskill/internal.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/path.h"
#include "base/text.h"

namespace qo::agentskill {

namespace {

// Writes by length, so the text needs no terminating zero and a percent sign in it is never read
// as a format.
void print(std::FILE* to, std::string_view text) { std::fwrite(text.data(), 1, text.size(), to); }

// Parses args; an exit code when the command ends here.
std::optional<int> parseOptions(base::FlagSet& flags, const std::vector<std::string>& args) {
  auto parsed = flags.Parse(args);
  // An empty optional means go on. Both commands return any code they get at once, before they
  // read an option or touch the disk.
  if (parsed) return std::nullopt;
  if (base::Is(parsed.error(), base::ErrHelp)) {
    print(stderr, flags.Usage());
    return 0;
  }
  print(stderr, parsed.error().message() + "\n" + flags.Usage());
  return 2;
}

int failed(const Error& err) {
  print(stderr, "生成失败: " + err.message() + "\n");
  return 1;
}

void printWritten(const std::string& root, const std::vector<std::string>& paths) {
  print(stdout, fmt::format("已生成到 {}\n", root));
  for (const auto& p : paths) print(stdout, fmt::format("  {}\n", p));
}

}  // namespace

int agentSkillCmd(const std::vector<std::string>& args, base::Env& env) {
  base::FlagSet flags("agent-skill");
  // The option calls hand back pointers, which are dereferenced only after parseOptions has
  // succeeded.
  const std::string* format =
      flags.String("format", "workbuddy", "workbuddy | claude | hermes | opencode | generic | all");
  const std::string* out = flags.String("out", "", "输出根目录（默认 dist/skill）");
  if (auto code = parseOptions(flags, args)) return *code;
  const Written w = Write(*out, *format, env);
  // Write stops at its first error. Files it wrote before that stay on disk, and their paths are
  // not printed.
  if (w.Err) return failed(*w.Err);
  // Written carries no root, so the default is worked out again here. It must match the one in
  // Write, including the test for an empty --out.
  printWritten(out->empty() ? base::JoinPath({"dist", "skill"}) : *out, w.Paths);
  return 0;
}

int mcpConfigCmd(const std::vector<std::string>& args, base::Env& env) {
  base::FlagSet flags("mcp-config");
  const std::string* host =
      flags.String("host", "workbuddy", "workbuddy | claude | hermes | opencode | all");
  const std::string* exe =
      flags.String("exe", "", "quillorbit-mcp 可执行文件路径（默认与本程序同目录）");
  const std::string* tokenFile =
      flags.String("token-file", "", "智能体档案凭据路径（写进宿主配置的 env；缺省留占位符）");
  const std::string* out = flags.String("out", "", "输出根目录（默认 dist/mcp）");
  const bool* printOnly = flags.Bool("print", false, "只打印到标准输出，不写盘");
  const std::string* dataDir =
      flags.String("data-dir", "", "应用数据目录（默认 ~/.quillorbit；也可用 QUILLORBIT_HOME）");
  if (auto code = parseOptions(flags, args)) return *code;
  // The folder the desktop program runs on, found as it finds it: a folder
  // other than the default goes into the configuration.
  std::string folder(base::TrimSpace(*dataDir));
  if (folder.empty()) {
    const char* var = std::getenv("QUILLORBIT_HOME");
    // getenv gives null for an unset variable, which must not be turned into a string.
    folder = base::TrimSpace(var == nullptr ? "" : var);
  }
  // Empty when the folder is the default one, and RenderMCP then leaves QUILLORBIT_HOME out. With
  // HOME=/home/u, /home/u/.quillorbit gives "" while /srv/qo stays /srv/qo.
  const std::string home = ConfigHome(folder);

  if (*printOnly) {
    // chosen passes an unknown host through unchecked; RenderMCP is what rejects it.
    for (std::string_view h : chosen(*host, kMCPHosts)) {
      auto cfg = RenderMCP(h, *exe, *tokenFile, env, home);
      if (!cfg) return failed(cfg.error());
      std::string block = fmt::format("### {} → {}\n", cfg->Host, cfg->FileName);
      for (const auto& t : cfg->Targets) block += fmt::format("   目标：{}\n", t);
      block += cfg->Content + "\n";
      print(stdout, block);
      // Pushes the block out now, so that it comes before anything failed() may later write to
      // stderr.
      std::fflush(stdout);
    }
    return 0;
  }

  const Written w = WriteMCP(*out, *host, *exe, *tokenFile, env, home);
  if (w.Err) return failed(*w.Err);
  // Only the default path is checked, and only after the files are written: a missing program
  // gives a warning, and the exit code stays 0.
  if (base::IsBlank(*exe)) {
    const std::string def = DefaultMCPExe(env);
    if (!base::PathExists(def, env)) {
      print(stderr,
            fmt::format(
                "警告：默认的 MCP 路径不存在（{}）；先 make build-mcp，或用 --exe 指定实际位置\n",
                def));
    }
  }
  // Blank rather than empty, the same test WriteMCP uses to choose its root.
  printWritten(base::IsBlank(*out) ? base::JoinPath({"dist", "mcp"}) : *out, w.Paths);
  // RenderMCP treats a blank path the same way and puts kTokenPlaceholder in its place.
  if (base::IsBlank(*tokenFile)) {
    print(stdout,
          "提示：未指定 --token-file，配置里留了占位符；请在 quillorbit「设置 → "
          "智能体」里复制凭据路径后替换。\n");
  }
  if (base::IsBlank(*exe)) {
    print(stdout,
          "提示：--exe 缺省取与本程序同目录的 quillorbit-mcp（改过发布目录的话用 --exe 指定）。\n");
  }
  return 0;
}

}  // namespace qo::agentskill
