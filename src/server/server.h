// The program's local server: its route table over the API handlers and Run,
// which wires the services, serves the page's files and the routes on
// 127.0.0.1 and shuts down when told to. The HTTP machinery itself is
// package http; the handlers are package controller.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "controller/controller.h"
#include "embed/embed.h"
#include "fsops/fsops.h"
#include "http/http.h"
#include "reviewtarget/reviewtarget.h"

namespace qo::server {

using base::Result;
using http::Handler;
using http::Request;
using http::Response;
using http::Route;

// Run's error when the program's files hold no "web" folder.
inline constexpr const base::ErrorDef& ErrNoWebFolder = embed::ErrNoFolder;

// The largest request body the program takes. The largest text a request
// carries is a document: a review folder holds at most 32 MiB of Markdown,
// the editor opens files of at most 8 MiB; the limit leaves room for the
// JSON around them and its escapes.
inline constexpr size_t kMaxRequestBody = size_t{64} << 20;
static_assert(kMaxRequestBody >= 2 * static_cast<size_t>(reviewtarget::kMaxTotalBytes));
static_assert(kMaxRequestBody >= 8 * static_cast<size_t>(fsops::kMaxEditBytes));

// The program's routes in table order, each handler on services.
std::vector<Route> RouteTable(std::shared_ptr<controller::Services> services);
// Whether a route belongs to the agent management API (under "/api/agent/"
// but not the agent REST API's "/api/agent/v1/"): the table puts every such
// route behind HumanOnly.
bool IsAgentManagementPath(std::string_view path);

// Called once the port is bound, before the first connection is taken, with
// the services the server runs on.
using OnListen =
    std::function<void(int port, const std::shared_ptr<controller::Services>& services)>;

// The server runner: Configure, whose services it owns while it serves, the
// route table over them and the "web" folder of files, Serve on
// 127.0.0.1:port (0: any free port) with the discovery file "agent.json"
// written once the port is bound, and on the way out the discovery file
// withdrawn, then Close.
Result<void> Run(std::stop_token stop, int port, const embed::FileSet& files,
                 controller::Config cfg, OnListen onListen = {});
// The same on a socket that is already listening (the desktop shell chose
// the port and keeps it bound until the server takes it over).
Result<void> Run(std::stop_token stop, http::Listener listener, const embed::FileSet& files,
                 controller::Config cfg, OnListen onListen = {});

}  // namespace qo::server
