// The local HTTP server: the embedded page's files, the route table, the
// static file handler, and Run, which wires the services, serves on
// 127.0.0.1 and shuts down when told to.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "controller/controller.h"

namespace qo::server {

using base::Error;
using base::ErrorDef;
using base::Result;
using controller::Handler;
using controller::Request;
using controller::Response;

// ---------------------------------------------------------------- embedded files

// One file compiled into the program, named by its slash-separated path.
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// A read-only set of files, as the build step embeds them. The views must
// outlive the set (the embedded bytes live as long as the program).
class FileSet {
 public:
  FileSet() = default;
  explicit FileSet(const std::vector<EmbeddedFile>& files);

  // The file at a clean relative path ("index.html", "help/a.html").
  const std::string_view* File(std::string_view name) const;
  // Whether name ("" for the top) is a folder that holds at least one file.
  bool IsDir(std::string_view name) const;
  // The names of a folder's direct entries in byte order, folders with "/".
  std::vector<std::string> Entries(std::string_view dir) const;
  // The files below dir as a set of their own; an error when nothing is there.
  Result<FileSet> Sub(std::string_view dir) const;
  size_t size() const { return files_.size(); }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

inline constexpr ErrorDef ErrNoWebFolder{"内嵌页面目录不存在"};

// The static file handler over a set of files (the page's "web" folder).
// Any method is served like GET; HEAD gets no body.
Handler StaticFiles(FileSet root);

// ---------------------------------------------------------------- route table

struct Route {
  std::string method;  // "GET" also answers HEAD
  std::string path;    // exact
  Handler handler;
};

// The program's routes in table order.
std::vector<Route> RouteTable();

// ---------------------------------------------------------------- serving

inline constexpr std::chrono::milliseconds kShutdownGrace{3000};
// The request line and headers must arrive within this time of the
// connection opening or of a later request's first byte. Bodies and idle
// keep-alive connections have no limit: long polls hold a request open.
inline constexpr std::chrono::milliseconds kReadHeaderTimeout{10000};

struct ServeOptions {
  int port = 0;  // 0: the operating system chooses
  std::vector<Route> routes;
  Handler fallback;  // every request that matches no route
  // Called once the listener is bound, with the port it got.
  std::function<void(int port)> onListen;
  // Run once serving has stopped accepting, while open requests may still be
  // finishing; Run's exit steps.
  std::function<void()> onStopped;
  std::chrono::milliseconds grace = kShutdownGrace;
  std::chrono::milliseconds headerTimeout = kReadHeaderTimeout;
};

// Listens on 127.0.0.1 and serves until stop is requested: then accepts no
// more connections, gives open requests the grace period and drops the rest.
// Every connection runs on a thread of its own. Requests whose Origin or Host
// is not this server's own are refused with 403. Returns the listen error, or
// none after a shutdown. onStopped runs on every way out after binding.
Result<void> Serve(std::stop_token stop, ServeOptions opts);

// The server runner: Configure, the route table over the "web" folder of
// files, Serve on 127.0.0.1:port (0: any free port), and Close on the way out.
Result<void> Run(std::stop_token stop, int port, const FileSet& files, controller::Config cfg,
                 std::function<void(int port)> onListen = {});

}  // namespace qo::server
