// The human API as the page meets it: the program's route table served on
// 127.0.0.1 over services configured on a temporary data folder, and a client
// that sends JSON and reads the reply envelope.
#pragma once

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "controller/internal.h"
#include "testing/live_server.h"
#include "testing/temp_dir.h"

namespace qo::controller::testing {

// One reply: the HTTP status, the raw body and its envelope.
struct Reply {
  int status = 0;
  std::string body;
  base::Json env;  // null when the body is not JSON
  httplib::Headers headers;

  int64_t code() const;
  std::string msg() const;
  const base::Json& data() const;  // null when absent
  std::string header(const std::string& name) const;
};

// A live server over Configure's services. The data folder is a temporary
// folder of its own unless the Config names one, so every test starts with
// empty stores; files to review go in files (another temporary tree). The
// file system is the real one unless the Config names one.
class LiveAPI {
 public:
  explicit LiveAPI(Config cfg = {});
  ~LiveAPI();
  LiveAPI(const LiveAPI&) = delete;
  LiveAPI& operator=(const LiveAPI&) = delete;

  int port() const { return port_; }
  const std::string& dataDir() const { return data_.root(); }
  // The services the routes run on.
  Services& services() const { return *services_; }
  qo::testing::TempDir& files() { return files_; }
  // The server, for what it holds (its connections, its suspended requests).
  const qo::testing::LiveServer& server() const { return *server_; }

  // extraHeaders: more request headers, e.g. {{"Authorization", "Bearer x"}}.
  Reply Get(const std::string& pathAndQuery, const httplib::Headers& extraHeaders = {});
  Reply Post(const std::string& path, const base::Json& body,
             const httplib::Headers& extraHeaders = {});
  // A body sent exactly as given.
  Reply PostRaw(const std::string& path, const std::string& body,
                const std::string& contentType = "application/json",
                const httplib::Headers& extraHeaders = {});
  Reply Head(const std::string& pathAndQuery);

  // Stops serving and closes the services (the review store writes its
  // queue). Called by the destructor when a test did not.
  void Stop();
  // Stops, then serves again on services built anew over the same data
  // folder, as a restart of the program does (another port).
  void Restart(Config cfg = {});

 private:
  void start(Config cfg);
  qo::testing::TempDir data_;
  qo::testing::TempDir files_;
  std::shared_ptr<Services> services_;
  std::unique_ptr<qo::testing::LiveServer> server_;
  int port_ = 0;
};

// A query value percent-encoded for a URL.
std::string Q(std::string_view value);

}  // namespace qo::controller::testing
