// The HTTP client over cpp-httplib: one fresh connection per request, a
// deadline over the whole exchange (a watchdog shuts the socket when it
// passes) and a cap on the body it holds.
#include <httplib.h>

#include <atomic>
#include <condition_variable>

#include "agentmcp/internal.h"

namespace qo::agentmcp {

namespace {

void setTimeouts(httplib::Client& cli, std::chrono::milliseconds d) {
  auto secs = static_cast<time_t>(d.count() / 1000);
  auto usecs = static_cast<time_t>(d.count() % 1000 * 1000);
  cli.set_connection_timeout(secs, usecs);
  cli.set_read_timeout(secs, usecs);
  cli.set_write_timeout(secs, usecs);
}

class HttplibClient : public HTTPClient {
 public:
  HTTPResponse Do(const HTTPRequest& req, std::stop_token stop) override {
    HTTPResponse out;
    auto url = splitURL(req.url);
    if (!url) {
      out.fault = Fault::kConnect;
      out.error = "invalid URL " + req.url;
      return out;
    }
    if (stop.stop_requested()) {
      out.fault = Fault::kCanceled;
      out.error = "canceled";
      return out;
    }
    httplib::Client cli(url->scheme + "://" + url->host);
    // The watchdog below holds the deadline; the library's own limits sit
    // beyond it, so that a late byte is never mistaken for a lost reply.
    setTimeouts(cli, req.timeout + std::chrono::seconds(1));
    cli.set_keep_alive(false);
    cli.set_decompress(false);
    cli.set_url_encode(false);  // the target is escaped already

    httplib::Request r;
    r.method = req.method;
    r.path = url->target;
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    r.body = req.body;
    r.response_handler = [&](const httplib::Response& res) {
      out.status = res.status;
      return true;
    };
    r.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      if (out.body.size() + n > req.maxBody) {
        out.body.append(data, req.maxBody - out.body.size());
        out.truncated = true;
        return false;
      }
      out.body.append(data, n);
      return true;
    };

    // The watchdog ends the exchange at the deadline or at the caller's stop.
    std::atomic<bool> timedOut{false};
    std::atomic<bool> canceled{false};
    std::mutex mu;
    std::condition_variable_any cv;
    const auto deadline = std::chrono::steady_clock::now() + req.timeout;
    std::jthread watchdog([&](std::stop_token done) {
      std::unique_lock lock(mu);
      std::stop_callback onCallerStop(stop, [&] { cv.notify_all(); });
      cv.wait_until(lock, done, deadline, [&] { return stop.stop_requested(); });
      if (done.stop_requested()) return;
      (stop.stop_requested() ? canceled : timedOut) = true;
      cli.stop();
    });

    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    bool ok = cli.send(r, res, err);
    watchdog.request_stop();
    watchdog.join();
    if (res.status > 0) out.status = res.status;

    if (ok) return out;
    if (out.truncated) return out;  // the receiver said stop: the cap
    if (timedOut || err == httplib::Error::ConnectionTimeout ||
        std::chrono::steady_clock::now() >= deadline) {
      out.fault = Fault::kTimeout;
    } else if (canceled) {
      out.fault = Fault::kCanceled;
    } else if (err == httplib::Error::Connection) {
      out.fault = Fault::kConnect;
    } else {
      out.fault = Fault::kLost;
    }
    out.error = fmt::format("{} {}: {}", req.method, req.url, describe(err));
    if (out.fault != Fault::kLost || out.status == 0) out.status = 0;
    return out;
  }

 private:
  static std::string describe(httplib::Error err) {
    switch (err) {
      case httplib::Error::Connection:
        return "connection refused or unreachable";
      case httplib::Error::ConnectionTimeout:
        return "connect timed out";
      case httplib::Error::Read:
        return "connection closed before the reply was read";
      case httplib::Error::Write:
        return "connection closed while the request was sent";
      case httplib::Error::Canceled:
        return "canceled";
      default:
        return httplib::to_string(err);
    }
  }
};

}  // namespace

std::shared_ptr<HTTPClient> DefaultHTTPClient() {
  static const std::shared_ptr<HTTPClient> client = std::make_shared<HttplibClient>();
  return client;
}

}  // namespace qo::agentmcp
