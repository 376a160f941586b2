// The agent credential: the environment, the option, or the only credential
// file in the data folder's "agents" folder, in that order.
#include <fmt/format.h>

#include <cstdlib>

#include "agentmcp/internal.h"
#include "base/files.h"
#include "base/path.h"
#include "base/text.h"

namespace qo::agentmcp {

namespace {

// Finds the agent's token and records where it came from. ResolveToken takes the token from the
// environment if it is there; otherwise it settles on one file path with a label, then reads and
// trims that file. soleTokenFile supplies the path only when the option and the environment name
// none. Every failure comes back as an error whose text tells the user what to set or create.
struct TokenPath {
  std::string path;
  std::string label;
};

Result<TokenPath> soleTokenFile(const std::string& home, base::Env& env) {
  const std::string dir = base::JoinPath({home, "agents"});
  auto entries = base::ListDir(dir, env);
  if (!entries) {
    return base::Fail(Error::Wrap(
        entries.error(), fmt::format("没有凭据：{} 不可读（{}）。请在 quillorbit「设置 → "
                                     "智能体」里添加一个智能体，或把凭据路径写进 {}",
                                     dir, entries.error().message(), "QUILLORBIT_TOKEN_FILE")));
  }
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (e.is_dir || !base::HasSuffix(e.name, ".token")) continue;
    names.push_back(e.name);
  }
  // Only an unambiguous choice is made: with two or more files the error lists their names rather
  // than picking one.
  if (names.size() == 1) return TokenPath{base::JoinPath({dir, names[0]}), "sole-token"};
  if (names.empty()) {
    return base::Fail(Error::New(fmt::format(
        "{} 下没有 *.token：请先在 quillorbit「设置 → 智能体」里添加智能体并取得凭据", dir)));
  }
  return base::Fail(Error::New(fmt::format(
      "{} 下有 {} 份凭据（{}），无法判断该用哪一份；请用 --token-file 或 {} 指定（{}=<agent_id>）",
      dir, names.size(), base::Join(names, ", "), "QUILLORBIT_TOKEN_FILE", "QUILLORBIT_AGENT")));
}

}  // namespace

Result<Credential> ResolveToken(std::string_view tokenFileOption, const std::string& home,
                                base::Env& env) {
  if (std::string token = envTrimmed("QUILLORBIT_TOKEN"); !token.empty()) {
    return Credential{token, "env:QUILLORBIT_TOKEN"};
  }
  TokenPath chosen;
  // The first non-blank source wins: the option, then the file variable, then the agent variable,
  // then the folder. A chosen file that cannot be read is an error, and no later source is tried.
  if (std::string opt(base::TrimSpace(tokenFileOption)); !opt.empty()) {
    chosen = {opt, "--token-file"};
  } else if (std::string file = envTrimmed("QUILLORBIT_TOKEN_FILE"); !file.empty()) {
    chosen = {file, "env:QUILLORBIT_TOKEN_FILE"};
  } else if (std::string agent = envTrimmed("QUILLORBIT_AGENT"); !agent.empty()) {
    chosen = {base::JoinPath({home, "agents", agent + ".token"}), "env:QUILLORBIT_AGENT"};
  } else {
    auto sole = soleTokenFile(home, env);
    if (!sole) return base::Fail(sole.error());
    chosen = *sole;
  }
  auto content = base::ReadFile(chosen.path, env);
  if (!content) {
    return base::Fail(Error::Wrap(content.error(), fmt::format("读不到凭据文件 {}：{}", chosen.path,
                                                               content.error().message())));
  }
  std::string token(base::TrimSpace(*content));
  if (token.empty()) {
    return base::Fail(Error::New(
        fmt::format("凭据文件 {} 是空的；请在「设置 → 智能体」里重新生成", chosen.path)));
  }
  // The source is the label and the path, such as "--token-file:" followed by the path, so it can
  // be shown without showing the token.
  return Credential{token, chosen.label + ":" + chosen.path};
}

}  // namespace qo::agentmcp
