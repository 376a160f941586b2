// The server runner: wiring, routes and the exit steps around Serve.
#include "server/server.h"

namespace qo::server {

Result<void> Run(std::stop_token stop, int port, const embed::FileSet& files,
                 controller::Config cfg, std::function<void(int port)> onListen) {
  auto web = files.Sub("web");
  if (!web) return base::Fail(web.error());

  controller::Configure(std::move(cfg));

  http::ServeOptions opts;
  opts.port = port;
  opts.routes = RouteTable();
  opts.fallback = http::StaticFiles(std::move(*web));
  opts.refuse = controller::Refused;
  opts.maxBody = kMaxRequestBody;
  opts.onListen = std::move(onListen);
  // Exit steps, on every way out once the services exist: serving has
  // stopped accepting, requests may still be finishing and then meet the
  // closed review store.
  opts.onStopped = [] { controller::Close(); };
  return http::Serve(std::move(stop), std::move(opts));
}

}  // namespace qo::server
