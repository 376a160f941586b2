// The route table: method, exact path and handler, in the order the API
// documents them. A GET route also answers HEAD; everything else falls to
// the static file handler.
#include "server/server.h"

namespace qo::server {

std::vector<Route> RouteTable() {
  using namespace controller;
  auto bind = [](auto group, auto method) -> Handler {
    return [group, method](const Request& r, Response& w) { (group.*method)(r, w); };
  };
  return {
      {"GET", "/api/health", bind(cHealth{}, &cHealth::Index)},
  };
}

}  // namespace qo::server
