// The memory limit of the review cache, and how the cache is used.
#include "controller/internal.h"
#include "controller/replies.h"
#include "review/review.h"
#include "settings/settings.h"

namespace qo::controller {

namespace {

constexpr int64_t kMinMemoryMB = 200;
constexpr int64_t kMaxLimitMB = 2048;

struct settingsReq {
  int64_t MaxMemoryMB = 0;
  static auto Fields() { return std::tuple{field("max_memory_mb", &settingsReq::MaxMemoryMB)}; }
};

// The cache figures; all zero when there is no review store or it cannot answer.
UsageReply usagePayload(const Services& svc) {
  review::CacheStats s;
  if (svc.review) {
    if (auto got = svc.review->Stats()) s = *got;
  }
  return UsageReply{.Bytes = s.Bytes,
                    .Docs = s.Docs,
                    .HitRate = s.HitRate(),
                    .Hits = s.Hits,
                    .Limit = s.Limit,
                    .Misses = s.Misses};
}

SettingsReply settingsPayload(const Services& svc) {
  return SettingsReply{
      .DataDir = svc.config.DataDir,
      .MaxLimitMB = kMaxLimitMB,
      .MaxMemoryMB = review::ClampMaxMemoryMB(svc.settings ? svc.settings->Get() : 0),
      .MinMemoryMB = kMinMemoryMB,
      .SettingsFile = svc.settings ? svc.settings->Path() : std::string(),
      .Usage = usagePayload(svc)};
}

}  // namespace

void cSettings::Get(const Request&, Response& w) const { ok(w, settingsPayload(svc)); }

void cSettings::Save(const Request& r, Response& w) const {
  settingsReq req;
  if (!decodeRequest(r, w, req)) return;
  const int64_t mb = review::ClampMaxMemoryMB(req.MaxMemoryMB);

  // Without a settings store (the data folder was unknown) the limit still
  // reaches the cache; it is only not kept for the next start.
  if (svc.settings) {
    if (auto saved = svc.settings->Set(mb); !saved) {
      return fail(w, 500, "保存设置失败: " + saved.error().message());
    }
  }
  if (svc.review) {
    if (auto set = svc.review->SetMaxMemoryMB(mb); !set) {
      return fail(w, 500, "应用内存上限失败: " + set.error().message());
    }
  }
  ok(w, settingsPayload(svc));
}

}  // namespace qo::controller
