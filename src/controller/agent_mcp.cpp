// The MCP client configuration of one agent: shown for any host, written
// into Hermes's own file, and tested end to end by starting the console
// program beside this one. Human routes (HumanOnly, as every management
// route). Configurations and the test carry only the credential file's path,
// and the data folder when it is not the one the console program takes by
// itself, so that what the test starts is what a host starts.
#include "agent/agent.h"
#include "agentskill/agentskill.h"
#include "controller/internal.h"
#include "http/http.h"

namespace qo::controller {

namespace {

constexpr std::string_view kDefaultHost = "hermes";
constexpr std::chrono::seconds kProbeTimeout{20};

struct mcpWriteReq {
  std::string ID;
  std::string Host;
  static auto Fields() {
    return std::tuple{IDField<mcpWriteReq>(), field("host", &mcpWriteReq::Host)};
  }
};

struct mcpProbeReq {
  std::string ID;
  static auto Fields() { return std::tuple{IDField<mcpProbeReq>()}; }
};

std::string hostOrDefault(std::string_view host) {
  const std::string_view h = base::TrimSpace(host);
  return std::string(h.empty() ? kDefaultHost : h);
}

// The agent and its credential file, or false once the failure is answered.
struct MCPAgent {
  model::AgentProfile profile;
  std::string tokenFile;
};
bool lookUp(const Services& svc, Response& w, const std::string& id, MCPAgent& out) {
  if (!svc.agents) {
    fail(w, 500, "智能体存储未初始化");
    return false;
  }
  auto p = svc.agents->Get(id);
  if (!p) {
    failAgentErr(w, p.error());
    return false;
  }
  out.profile = std::move(*p);
  return true;
}
bool tokenFileOf(const Services& svc, Response& w, MCPAgent& a) {
  auto path = svc.agents->TokenFile(a.profile.ID);
  if (!path) {
    failAgentErr(w, path.error());
    return false;
  }
  a.tokenFile = std::move(*path);
  return true;
}

}  // namespace

void cAgent::MCPConfig(const Request& r, Response& w) const {
  const std::string id = trimmedQuery(r, "id");
  const std::string host = hostOrDefault(queryString(r, "host"));
  if (id.empty()) return fail(w, 400, "缺少 id");
  MCPAgent a;
  if (!lookUp(svc, w, id, a)) return;
  if (a.profile.Kind == agent::kKindFile) {
    return fail(w, 400, "文件通道档案不使用 MCP 配置，请改用 REST / MCP 类型");
  }
  if (!tokenFileOf(svc, w, a)) return;
  auto cfg = agentskill::RenderMCP(host, "", a.tokenFile, svc.env(),
                                   agentskill::ConfigHome(svc.agents->Root()));
  if (!cfg) return fail(w, 400, cfg.error().message());
  if (host == kDefaultHost) {
    // The file the write route really writes comes first, so that the dialog
    // names it rather than the Windows program's location.
    if (auto real = agent::HermesConfigPath()) cfg->Targets = {*real};
  }
  ok(w, Table{{"agent_id", id},
              {"agent_name", a.profile.Name},
              {"host", host},
              {"exe", agentskill::DefaultMCPExe(svc.env())},
              {"token_file", a.tokenFile},
              {"file_name", cfg->FileName},
              {"targets", cfg->Targets},
              {"content", cfg->Content},
              {"write_supported", host == kDefaultHost}});
}

void cAgent::MCPWrite(const Request& r, Response& w) const {
  mcpWriteReq req;
  if (!decodeRequest(r, w, req)) return;
  const std::string id(base::TrimSpace(req.ID));
  const std::string host = hostOrDefault(req.Host);
  if (id.empty()) return fail(w, 400, "缺少 id");
  if (host != kDefaultHost) return fail(w, 400, agent::ErrHostUnsupported.message);
  MCPAgent a;
  if (!lookUp(svc, w, id, a)) return;
  if (a.profile.Kind == agent::kKindFile) return fail(w, 400, "文件通道档案不使用 MCP 配置");
  if (!tokenFileOf(svc, w, a)) return;
  auto cfg = agentskill::RenderMCP(host, "", a.tokenFile, svc.env(),
                                   agentskill::ConfigHome(svc.agents->Root()));
  if (!cfg) return fail(w, 400, cfg.error().message());
  const std::string block = agent::HermesServerBlock(cfg->Content);
  if (block.empty()) return fail(w, 500, "生成的 Hermes 配置缺少 quillorbit 段");
  auto written = agent::WriteHermesConfig(block, svc.clock(), svc.env());
  if (!written) return fail(w, 400, written.error().message());
  ok(w, Json(*written));
}

void cAgent::MCPProbe(const Request& r, Response& w) const {
  mcpProbeReq req;
  if (!decodeRequest(r, w, req)) return;
  const std::string id(base::TrimSpace(req.ID));
  if (id.empty()) return fail(w, 400, "缺少 id");
  MCPAgent a;
  if (!lookUp(svc, w, id, a) || !tokenFileOf(svc, w, a)) return;
  const std::string exe = agentskill::DefaultMCPExe(svc.env());
  if (base::IsBlank(exe)) return fail(w, 500, "找不到 quillorbit-mcp（应与主程序同目录）");
  // The request's stop signal then also fires when the client goes away,
  // which ends the test and its console program at once.
  http::ClientWatch watchClient;
  ok(w, Json(agentskill::Probe(svc.clock(), http::requestStopToken(), exe, kProbeTimeout,
                               svc.agents->Root(), a.tokenFile, "")));
}

}  // namespace qo::controller
