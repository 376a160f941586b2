// The Session of one connection: the cached discovery record and credential,
// and one REST call with its single retry.
#include <sys/stat.h>
#include <time.h>

#include "agentmcp/internal.h"
#include "base/path.h"
#include "base/record_json.h"
#include "base/text.h"

namespace qo::agentmcp {

namespace {

// How long a discovery record is served from the cache without a refresh.
constexpr std::chrono::seconds kInfoFresh{15};

// A request that may have reached the server is not sent again when it
// changes something: a POST is retried only when no connection was made.
bool retryable(std::string_view method, const Reply& r) {
  if (!r.Err || r.fault == Fault::kCanceled) return false;
  return method != "POST" || r.fault == Fault::kConnect;
}

// File times come from a coarse clock: up to a tick behind the real time.
constexpr std::chrono::nanoseconds kTick = std::chrono::milliseconds(20);

int64_t wallNanos(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t wallNow() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return wallNanos(t);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         a.st_ino != 0;
}

}  // namespace

Session::Session(Options opt, std::string home)
    : opt_(std::move(opt)),
      home_(std::move(home)),
      discoveryPath_(base::JoinPath({home_, kDiscoveryFile})) {
  if (!opt_.HTTP && opt_.clock != nullptr) opt_.HTTP = NewHTTPClient(*opt_.clock);
}

const base::Clock& Session::clock() const {
  return opt_.clock != nullptr ? *opt_.clock : base::SystemClock();
}

std::string Session::version() const {
  std::string v(base::TrimSpace(opt_.Version));
  return v.empty() ? "dev" : v;
}

std::string Session::tokenSource() const {
  std::lock_guard lock(mu_);
  return tokenSrc_;
}

Result<Client> Session::client(bool refresh) {
  std::lock_guard lock(mu_);
  std::string root(base::TrimSpace(opt_.BaseURL));
  if (root.empty()) {
    const auto now = clock().Monotonic();
    if (refresh || !infoValid_ || now - infoAt_ > kInfoFresh) {
      // The desktop program replaces the file whole: one that still shows
      // the same identity, size and times holds the record already cached.
      // A file changed within a tick of the last read may not show it in its
      // times yet: such a file is read again.
      struct stat st {};
      const bool statted = opt_.env.Stat(discoveryPath_, st, true) == 0;
      if (!(statted && infoValid_ && sameFile(st, infoStat_) &&
            wallNanos(st.st_mtim) + kTick.count() < infoReadAt_)) {
        const int64_t readAt = wallNow();
        auto info = ReadDiscovery(home_, opt_.env);
        if (!info) return base::Fail(info.error());
        info_ = *info;
        infoValid_ = true;
        infoStat_ = statted ? st : (struct stat){};
        infoReadAt_ = readAt;
      }
      infoAt_ = now;
    }
    root = BaseURLFromInfo(info_);
  }
  if (token_.empty()) {
    auto cred = ResolveToken(opt_.TokenFile, home_, opt_.env);
    if (!cred) return base::Fail(cred.error());
    token_ = cred->Token;
    tokenSrc_ = cred->Source;
  }
  return Client{root, token_, opt_.HTTP};
}

ToolReply Session::call(std::stop_token stop, std::string_view method, std::string_view path,
                        const Query& query, std::chrono::milliseconds timeout,
                        const std::optional<Json>& body) {
  auto c = client(true);
  if (!c) return toolError("not_ready", c.error().message());
  // The one retry: the HTTP client's own resend of a GET on a fresh
  // connection is it, or else this second call, which resends nothing itself.
  const bool retry = base::IsBlank(opt_.BaseURL);
  c->MayResend = retry;
  Reply r = c->Call(stop, method, path, query, timeout, body);
  if (retry && retryable(method, r) && r.sent < 2) {
    if (auto again = client(false)) {
      again->MayResend = false;
      r = again->Call(stop, method, path, query, timeout, body);
    }
  }
  // A body read as an envelope was checked as UTF-8 already.
  return {r.Text(), !r.OK(), r.scanned_ && !r.Err};
}

QO_JSON_WRITTEN_RECORD_DEFINE(ReplyView)
QO_JSON_WRITTEN_RECORD_DEFINE(TokenView)
QO_JSON_WRITTEN_RECORD_DEFINE(PingView)

ToolReply toolError(std::string_view code, std::string_view msg) {
  return {mustJSON(Json(ReplyView{.Error = std::string(code), .Msg = std::string(msg)})), true};
}

ReplyView envView(const Reply& r) {
  ReplyView v{.HTTP = r.Status, .OK = r.OK()};
  if (r.Err) {
    v.Error = r.Err->message();
    return v;
  }
  v.Code = r.Env.Code;
  v.Msg = r.Env.Msg;
  v.Data = r.Data();
  return v;
}

std::string argText(const Json* v) {
  if (v == nullptr || !v->is_string()) return "";
  return std::string(base::TrimSpace(v->get_ref<const std::string&>()));
}

ArgInt argInteger(const Json* it) {
  if (it == nullptr) return {};
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    return {ArgIntState::kPresent, it->get<int64_t>()};
  }
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return {ArgIntState::kOutOfRange, 0};
    return {ArgIntState::kPresent, static_cast<int64_t>(u)};
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // [-2^63, 2^63) fits once truncated; NaN fails both tests.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
      return {ArgIntState::kOutOfRange, 0};
    }
    return {ArgIntState::kPresent, static_cast<int64_t>(d)};
  }
  return {};
}

}  // namespace qo::agentmcp
