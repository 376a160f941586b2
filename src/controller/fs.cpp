// The file operations behind the editor and the sidebar: home
// folder and volumes, listings, status, reading for editing, raw bytes,
// saving with the change check, creating, renaming, deleting, and showing a
// file in the file manager. The operations are fsops'; its errors go through
// failErr.
#include <sys/stat.h>

#include "base/env.h"
#include "base/path.h"
#include "controller/internal.h"
#include "controller/replies.h"
#include "fsops/fsops.h"
#include "platform/platform.h"
#include "reviewfile/reviewfile.h"
#include "workspace/workspace.h"

namespace qo::controller {

namespace {

struct saveReq {
  std::string Path;
  std::string Content;
  int64_t BaseMtime = 0;
  std::string LineEnding;
  bool Overwrite = false;  // accepted and ignored: every save may replace
  bool Force = false;
  static auto Fields() {
    return std::tuple{PathField<saveReq>(),
                      ContentField<saveReq>(),
                      field("baseMtime", &saveReq::BaseMtime),
                      field("lineEnding", &saveReq::LineEnding),
                      field("overwrite", &saveReq::Overwrite),
                      field("force", &saveReq::Force)};
  }
};

struct createReq {
  std::string Path;
  bool IsDir = false;
  static auto Fields() {
    return std::tuple{PathField<createReq>(), field("isDir", &createReq::IsDir)};
  }
};

struct renameReq {
  std::string Path;
  std::string NewPath;
  static auto Fields() {
    return std::tuple{PathField<renameReq>(), field("newPath", &renameReq::NewPath)};
  }
};

struct deleteReq {
  std::string Path;
  bool Recursive = false;
  static auto Fields() {
    return std::tuple{PathField<deleteReq>(), field("recursive", &deleteReq::Recursive)};
  }
};

struct revealReq {
  std::string Path;
  static auto Fields() { return std::tuple{PathField<revealReq>()}; }
};

// The refusal of a stale save, as WriteFile gives it: the value itself.
bool isFileChanged(const Error& err) {
  return err.def() == &fsops::ErrFileChanged && err.cause() == nullptr &&
         err.message() == fsops::ErrFileChanged.message;
}

void touchFile(const Services& svc, const std::string& path) {
  if (svc.workspace) (void)svc.workspace->TouchFile(path);
}

// The extension of the query path for the raw reply: from the last dot that
// follows the last forward or backward slash, in lower case.
std::string rawExt(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return base::ToLower(path.substr(i - 1));
  }
  return "";
}

std::string rawContentType(std::string_view path) {
  const std::string_view type = base::ContentTypeByExt(rawExt(path));
  return type.empty() ? "application/octet-stream" : std::string(type);
}

}  // namespace

void cFs::Home(const Request&, Response& w) const { ok(w, fsops::Home(svc.env())); }

void cFs::List(const Request& r, Response& w) const {
  std::string path = queryString(r, "path");
  if (path.empty()) path = svc.config.Root;
  if (path.empty()) path = fsops::Home(svc.env()).Home;
  auto entries = fsops::ListDir(path, svc.env());
  if (!entries) return failErr(w, entries.error());
  std::string parent = base::DirName(path);
  if (parent == path) parent.clear();
  ok(w, Json(Table{{"entries", Json(*entries)}, {"parent", parent}, {"path", path}}));
}

void cFs::Stat(const Request& r, Response& w) const {
  auto e = fsops::Stat(queryString(r, "path"), svc.env());
  if (!e) return failErr(w, e.error());
  ok(w, Json(*e));
}

// The text goes from the file into the reply once: recording it as recent
// touches only memory (the workspace store writes behind), and the reply is
// written from the record without a JSON tree.
void cFs::Read(const Request& r, Response& w) const {
  auto doc = fsops::ReadFile(queryString(r, "path"), svc.env());
  if (!doc) return failErr(w, doc.error());
  touchFile(svc, doc->Path);
  // Escapes lengthen a text a little: one allocation holds most replies.
  const size_t hint = doc->Content.size() + doc->Content.size() / 8 + 512;
  okWith(
      w, [&](base::JsonSink& s) { fsops::Write(s, *doc); }, hint);
}

// The bytes come from the page's own origin, so a reviewed HTML or SVG file
// opened through this route would run its script with the page's rights. The
// sandbox policy gives such a document an opaque origin without script, and
// nosniff keeps the browser to the type we name; images still load.
void cFs::Raw(const Request& r, Response& w) const {
  const std::string path = queryString(r, "path");
  auto data = fsops::ReadRaw(path, svc.env());
  if (!data) return failErr(w, data.error());
  // Moved, not copied: a file may be large.
  w.body = std::move(*data);
  setHeader(w, "Content-Type", rawContentType(path));
  setHeader(w, "Cache-Control", "private, max-age=60");
  setHeader(w, "Content-Security-Policy", "sandbox");
  setHeader(w, "X-Content-Type-Options", "nosniff");
}

void cFs::Save(const Request& r, Response& w) const {
  saveReq req;
  if (!decodeRequest(r, w, req)) return;
  if (req.Path.empty()) return fail(w, 400, "缺少 path");
  auto res =
      fsops::WriteFile(req.Path, req.Content, req.BaseMtime, req.LineEnding, true, svc.env());
  if (!res && req.Force && isFileChanged(res.error())) {
    res = fsops::WriteFile(req.Path, req.Content, 0, req.LineEnding, true, svc.env());
  }
  if (!res) return failErr(w, res.error());
  touchFile(svc, res->Path);
  ok(w, Json(*res));
}

void cFs::Create(const Request& r, Response& w) const {
  createReq req;
  if (!decodeRequest(r, w, req)) return;
  auto e = fsops::Create(req.Path, req.IsDir, svc.env());
  if (!e) return failErr(w, e.error());
  ok(w, Json(*e));
}

void cFs::Rename(const Request& r, Response& w) const {
  renameReq req;
  if (!decodeRequest(r, w, req)) return;
  auto e = fsops::Rename(req.Path, req.NewPath, svc.env());
  if (!e) return failErr(w, e.error());
  ok(w, Json(*e));
}

namespace {

// The program's own folders, which no delete may take: the data folder (the
// review records and the repository's keys live there) and the folder of the
// user key.
std::vector<std::string> ownFolders(const Services& svc) {
  std::vector<std::string> out;
  auto keep = [&](const std::string& f) {
    if (f.empty()) return;  // unknown: nothing to keep, never the working folder
    if (auto abs = base::AbsPath(f)) out.push_back(*abs);
  };
  keep(svc.config.DataDir);
  if (std::string key = reviewfile::UserKeyPath(); !key.empty()) keep(base::DirName(key));
  return out;
}

}  // namespace

void cFs::Delete(const Request& r, Response& w) const {
  deleteReq req;
  if (!decodeRequest(r, w, req)) return;
  if (auto res = fsops::Delete(req.Path, req.Recursive, svc.env(), ownFolders(svc)); !res)
    return failErr(w, res.error());
  ok(w, PathReply{.Path = req.Path});
}

// The file manager is asked through the platform layer (on Linux the D-Bus
// ShowItems method, else the containing folder); the checks come first.
void cFs::Reveal(const Request& r, Response& w) const {
  revealReq req;
  if (!decodeRequest(r, w, req)) return;
  const std::string path = base::CleanPath(base::TrimSpace(req.Path));
  if (path.empty() || path == ".") return fail(w, 400, "缺少 path");
  struct stat st {};
  if (path.find('\0') != std::string::npos || svc.env().Stat(path, st, true) != 0) {
    return fail(w, 404, "文件不存在");
  }
  if (S_ISDIR(st.st_mode)) return fail(w, 400, "只支持定位文件");
  if (auto res = svc.revealer().Reveal(path); !res) {
    return fail(w, 500, "打开文件管理器失败: " + res.error().message());
  }
  ok(w, PathReply{.Path = path});
}

}  // namespace qo::controller
