// The server runner: wiring, routes and the exit steps around Serve.
#include "agentruntime/agentruntime.h"
#include "base/log.h"
#include "server/server.h"

namespace qo::server {

namespace {

Result<void> run(std::stop_token stop, int port, http::Listener listener,
                 const embed::FileSet& files, controller::Config cfg, OnListen onListen) {
  auto web = files.Sub("web");
  if (!web) return base::Fail(web.error());

  agentruntime::Options discovery{.clock = cfg.Clock, .env = cfg.Env};
  auto services = controller::Configure(std::move(cfg));

  // The discovery file needs the port, which the system picks when the
  // listener binds: it is written then, before the first connection is taken.
  // Both callbacks run on this thread.
  auto runtime = std::make_shared<std::shared_ptr<agentruntime::Runtime>>();
  http::ServeOptions opts;
  opts.port = port;
  opts.listenFd = listener.Release();
  opts.routes = RouteTable(services);
  opts.fallback = controller::WithAgentV1NotFound(http::StaticFiles(std::move(*web)));
  opts.refuse = controller::Refused;
  opts.maxBody = kMaxRequestBody;
  opts.onListen = [runtime, services, discovery = std::move(discovery),
                   onListen = std::move(onListen)](int bound) {
    if (auto rt = agentruntime::Init(services->config.DataDir, bound, discovery)) {
      *runtime = std::move(*rt);
    } else {
      base::Logf("[server] 写 agent.json 失败（REST 发现不可用）: {}", rt.error().message());
    }
    if (onListen) onListen(bound, services);
  };
  // Exit steps, on every way out once the services exist: serving has
  // stopped accepting, requests may still be finishing and then meet the
  // closed review store. The discovery file goes first.
  opts.onStopped = [runtime, services] {
    if (*runtime) (*runtime)->Stop();
    controller::Close(*services);
  };
  return http::Serve(std::move(stop), std::move(opts));
}

}  // namespace

Result<void> Run(std::stop_token stop, int port, const embed::FileSet& files,
                 controller::Config cfg, OnListen onListen) {
  return run(std::move(stop), port, http::Listener(), files, std::move(cfg), std::move(onListen));
}

Result<void> Run(std::stop_token stop, http::Listener listener, const embed::FileSet& files,
                 controller::Config cfg, OnListen onListen) {
  return run(std::move(stop), 0, std::move(listener), files, std::move(cfg), std::move(onListen));
}

}  // namespace qo::server
