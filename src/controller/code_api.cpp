// The Go code review view's requests: the resolved target, the index summary,
// go-to-definition and find-references.
#include "base/path.h"
#include "codeindex/codeindex.h"
#include "controller/internal.h"
#include "reviewtarget/reviewtarget.h"

namespace qo::controller {

namespace {

constexpr std::string_view kNoIndexer = "代码索引未启动";

// An index build frees its scratch memory (syntax trees, type tables) in the
// heaps of the thread that ran it: the trimmer hands it back once requests
// stop, as it does after large replies.
void noteIndexWork(const Services& svc) {
  if (svc.trimmer) svc.trimmer->Note();
}

// What a definition or references request asks about.
struct lookupReq {
  std::string folder;
  std::string file;
  int64_t offset = 0;
};

// Reads the folder, the file and the offset; false after answering 400.
bool readLookup(const Request& r, Response& w, lookupReq& out) {
  out.folder = codePathOf(r);
  out.file = queryString(r, "file");
  out.offset = atoiQuery(r, "offset");
  if (out.folder.empty() || out.file.empty() || out.offset < 0) {
    fail(w, 400, "缺少 root / file / offset");
    return false;
  }
  return true;
}

// A relative file names a member below the target's root, not below the
// server's working folder; an absolute one is taken as it is.
bool resolveFile(const Services& svc, Response& w, lookupReq& req) {
  if (base::IsAbs(req.file)) return true;
  auto idx = svc.code->Get(req.folder);
  noteIndexWork(svc);
  if (!idx) {
    failCodeErr(w, idx.error());
    return false;
  }
  req.file = base::JoinPath({(*idx)->Target().Root, req.file});
  return true;
}

void answerIndex(const Services& svc, const Request& r, Response& w, bool rebuild) {
  const std::string folder = codePathOf(r);
  if (folder.empty()) return fail(w, 400, "缺少 path");
  if (!svc.code) return fail(w, 500, kNoIndexer);
  if (rebuild) svc.code->Invalidate(folder);
  auto idx = svc.code->Get(folder);
  noteIndexWork(svc);
  if (!idx) return failCodeErr(w, idx.error());
  ok(w, Table{{"summary", (*idx)->Summary()}, {"target", (*idx)->Target()}});
}

}  // namespace

void cCode::Target(const Request& r, Response& w) const {
  const std::string folder = codePathOf(r);
  if (folder.empty()) return fail(w, 400, "缺少 path");
  auto t = reviewtarget::ResolveGo(folder, svc.env());
  if (!t) return failCodeErr(w, t.error());
  ok(w, *t);
}

void cCode::Index(const Request& r, Response& w) const { answerIndex(svc, r, w, false); }

void cCode::Reindex(const Request& r, Response& w) const { answerIndex(svc, r, w, true); }

void cCode::Definition(const Request& r, Response& w) const {
  lookupReq req;
  if (!readLookup(r, w, req)) return;
  if (!svc.code) return fail(w, 500, kNoIndexer);
  if (!resolveFile(svc, w, req)) return;
  auto def = svc.code->Definition(req.folder, req.file, req.offset);
  noteIndexWork(svc);
  if (!def) return failCodeErr(w, def.error());
  ok(w, Table{{"location", *def ? Json(**def) : Json(nullptr)}});
}

void cCode::References(const Request& r, Response& w) const {
  lookupReq req;
  if (!readLookup(r, w, req)) return;
  if (!svc.code) return fail(w, 500, kNoIndexer);
  if (!resolveFile(svc, w, req)) return;
  auto refs = svc.code->References(req.folder, req.file, req.offset);
  noteIndexWork(svc);
  if (!refs) return failCodeErr(w, refs.error());
  ok(w, *refs ? Json(**refs) : Json(nullptr));
}

}  // namespace qo::controller
