// The page's message list: listing the notices and marking them read.
#include "controller/internal.h"
#include "notice/notice.h"

namespace qo::controller {

namespace {

constexpr int64_t kDefaultNoticeLimit = 100;

struct readNoticesReq {
  std::vector<std::string> IDs;
  bool All = false;
  static auto Fields() {
    return std::tuple{IDsField<readNoticesReq>(), AllField<readNoticesReq>()};
  }
};

int unreadCount(const Services& svc) { return svc.notices ? svc.notices->List(1).second : 0; }

}  // namespace

void cNotice::List(const Request& r, Response& w) const {
  int64_t limit = atoiQuery(r, "limit");
  if (limit <= 0) limit = kDefaultNoticeLimit;
  // The store caps the list itself; only keep the value inside an int first.
  if (limit > static_cast<int64_t>(notice::kMaxNotices)) {
    limit = static_cast<int64_t>(notice::kMaxNotices);
  }

  std::vector<notice::Notice> list;
  int unread = 0;
  if (svc.notices) std::tie(list, unread) = svc.notices->List(static_cast<int>(limit));
  Json notices = Json::array();
  for (const auto& n : list) notices.push_back(n);
  ok(w, Table{{"notices", std::move(notices)}, {"unread", unread}});
}

void cNotice::Read(const Request& r, Response& w) const {
  readNoticesReq req;
  if (!decodeRequest(r, w, req)) return;

  if (svc.notices) {
    if (req.All || req.IDs.empty()) {
      svc.notices->MarkAllRead();
    } else {
      // Ids that were sent but are all blank mark nothing.
      std::vector<std::string> ids;
      for (const auto& id : req.IDs) {
        if (auto t = base::TrimSpace(id); !t.empty()) ids.emplace_back(t);
      }
      if (!ids.empty()) svc.notices->MarkRead(ids);
    }
  }
  ok(w, Table{{"unread", unreadCount(svc)}});
}

}  // namespace qo::controller
