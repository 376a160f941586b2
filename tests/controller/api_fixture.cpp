/*
 * Runs the route table on a live local server and turns each HTTP result into a Reply. start
 * builds the services, hands them to the server and records its port; each request then opens a
 * client on that port and ends in toReply. Restart is Stop followed by start.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "controller/api.h"
#include "server/server.h"
#include "testing/fault_env.h"

namespace qo::controller::testing {

// A missing or non-integer code gives -1, so a reply without an envelope can't pass for success,
// which is 0.
int64_t Reply::code() const {
  return env.is_object() && env.contains("code") && env["code"].is_number_integer()
             ? env["code"].get<int64_t>()
             : -1;
}

std::string Reply::msg() const {
  return env.is_object() && env.contains("msg") && env["msg"].is_string()
             ? env["msg"].get<std::string>()
             : "";
}

const base::Json& Reply::data() const {
  // Static because a reference is returned and must outlive the call.
  static const base::Json none;
  return env.is_object() && env.contains("data") ? env["data"] : none;
}

std::string Reply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

LiveAPI::LiveAPI(Config cfg) { start(std::move(cfg)); }

void LiveAPI::start(Config cfg) {
  // data_ lives as long as this object, so a Restart without a DataDir finds the same folder
  // again. A folder named in an earlier Config has to be named anew.
  if (cfg.DataDir.empty()) cfg.DataDir = data_.root();
  if (!cfg.Env) cfg.Env = qo::testing::RealDisk();
  services_ = Configure(std::move(cfg));
  http::ServeOptions opts;
  opts.routes = server::RouteTable(services_);
  opts.fallback = [](const Request&, Response& w) {
    w.status = 404;
    w.set_content("404 page not found\n", "text/plain; charset=utf-8");
  };
  opts.refuse = Refused;
  // The callback keeps its own reference, so the services still exist when it runs.
  opts.onStopped = [s = services_] { Close(*s); };
  server_ = std::make_unique<qo::testing::LiveServer>(std::move(opts));
  port_ = server_->port();
}

void LiveAPI::Restart(Config cfg) {
  Stop();
  start(std::move(cfg));
}

LiveAPI::~LiveAPI() { Stop(); }

void LiveAPI::Stop() {
  if (server_) server_->Stop();
  // Clearing the pointer makes a second Stop harmless, as when the destructor follows a test's own
  // call. services_ stays set.
  server_.reset();
}

namespace {

Reply toReply(const httplib::Result& res) {
  Reply out;
  if (!res) {
    // No response at all fails the test; the Reply keeps status 0 and a null env, so code() is -1.
    ADD_FAILURE() << "request failed: " << httplib::to_string(res.error());
    return out;
  }
  out.status = res->status;
  out.body = res->body;
  out.headers = res->headers;
  try {
    out.env = base::Json::parse(res->body);
  } catch (const std::exception&) {
    // Plain text, such as the fallback's 404 page, is a valid reply: status and body remain
    // readable.
    out.env = nullptr;
  }
  return out;
}

httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::seconds(60));
  return c;
}

}  // namespace

Reply LiveAPI::Get(const std::string& target, const httplib::Headers& extra) {
  auto c = client(port_);
  return toReply(c.Get(target, extra));
}

Reply LiveAPI::Post(const std::string& path, const base::Json& body,
                    const httplib::Headers& extra) {
  return PostRaw(path, base::DumpJSON(body), "application/json", extra);
}

Reply LiveAPI::PostRaw(const std::string& path, const std::string& body,
                       const std::string& contentType, const httplib::Headers& extra) {
  auto c = client(port_);
  return toReply(c.Post(path, extra, body, contentType));
}

Reply LiveAPI::Head(const std::string& target) {
  auto c = client(port_);
  return toReply(c.Head(target));
}

std::string Q(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : value) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~' || ch == '/') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      // High then low half of the byte: a space, 0x20, becomes %20.
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace qo::controller::testing
