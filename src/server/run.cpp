// The server runner: wiring, routes and the exit steps around Serve.
#include "server/server.h"

namespace qo::server {

namespace {

Result<void> run(std::stop_token stop, int port, http::Listener listener,
                 const embed::FileSet& files, controller::Config cfg,
                 std::function<void(int port)> onListen) {
  auto web = files.Sub("web");
  if (!web) return base::Fail(web.error());

  controller::Configure(std::move(cfg));

  http::ServeOptions opts;
  opts.port = port;
  opts.listenFd = listener.Release();
  opts.routes = RouteTable();
  opts.fallback = http::StaticFiles(std::move(*web));
  opts.refuse = controller::Refused;
  opts.onListen = std::move(onListen);
  // Exit steps, on every way out once the services exist: serving has
  // stopped accepting, requests may still be finishing and then meet the
  // closed review store.
  opts.onStopped = [] { controller::Close(); };
  return http::Serve(std::move(stop), std::move(opts));
}

}  // namespace

Result<void> Run(std::stop_token stop, int port, const embed::FileSet& files,
                 controller::Config cfg, std::function<void(int port)> onListen) {
  return run(std::move(stop), port, http::Listener(), files, std::move(cfg), std::move(onListen));
}

Result<void> Run(std::stop_token stop, http::Listener listener, const embed::FileSet& files,
                 controller::Config cfg, std::function<void(int port)> onListen) {
  return run(std::move(stop), 0, std::move(listener), files, std::move(cfg), std::move(onListen));
}

}  // namespace qo::server
