// The data folder and the discovery file: where the desktop program's agent
// REST API listens, and whether its heartbeat is still fresh.
#include <fmt/format.h>

#include <cstdlib>

#include "agentmcp/internal.h"
#include "appdata/appdata.h"
#include "base/path.h"
#include "base/text.h"

namespace qo::agentmcp {

// Locates the running desktop program: ResolveHome gives the data folder, ReadDiscovery loads the
// discovery file from it, and BaseURLFromInfo turns the result into the address to call. Stale
// judges the heartbeat separately, so reading an old file succeeds and the caller decides what its
// age means.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : std::string(base::TrimSpace(v));
}

Result<std::string> ResolveHome(std::string_view option) {
  auto where = appdata::Locate(option);
  if (!where) {
    return base::Fail(Error::New(fmt::format(
        "无法确定用户主目录；请用 --home 或 {} 指定 quillorbit 数据目录", "QUILLORBIT_HOME")));
  }
  return std::move(where->Dir);
}

Result<Info> ReadDiscovery(const std::string& home, base::Env& env) {
  const std::string path = base::JoinPath({home, kDiscoveryFile});
  auto text = base::ReadFile(path, env);
  if (!text) {
    return base::Fail(Error::Wrap(
        text.error(),
        fmt::format("读不到发现文件 {}：{}。请先启动 quillorbit 桌面程序（它只在本机运行）", path,
                    text.error().message())));
  }
  auto info = base::ParseJSON<Info>(*text);
  if (!info) {
    return base::Fail(Error::Wrap(
        info.error(), fmt::format("发现文件 {} 不是合法 JSON：{}", path, info.error().message())));
  }
  // A file without a usable port is refused here, so BaseURLFromInfo can rely on a port of at
  // least 1.
  if (info->Port < 1) {
    return base::Fail(
        Error::New(fmt::format("发现文件 {} 里没有有效端口，quillorbit 可能正在启动", path)));
  }
  return *info;
}

std::string BaseURLFromInfo(const Info& info) {
  std::string api(base::TrimSpace(info.AgentAPI));
  if (api.empty()) api = kDefaultAgentAPI;
  return fmt::format("http://127.0.0.1:{}{}", info.Port, api);
}

bool Stale(int64_t nowUnix, const Info& info) {
  // A heartbeat of zero or less counts as stale. An age of exactly kStaleAfter is still fresh, and
  // so is a heartbeat ahead of nowUnix, whose age is negative.
  return info.HeartbeatAt <= 0 || nowUnix - info.HeartbeatAt > kStaleAfter.count();
}

}  // namespace qo::agentmcp
