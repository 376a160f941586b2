// The program on the desktop: its registration as a handler of Markdown
// files (at every start, and as the default on the reviewer's request), and
// the save dialog that asks where an exported batch list goes.
#include "base/path.h"
#include "controller/internal.h"
#include "controller/replies.h"
#include "platform/platform.h"

namespace qo::controller {

namespace {

constexpr std::string_view kDisplayName = "Tavenmoor";
constexpr std::string_view kSaveTitle = "导出批注（选择保存路径）";
constexpr std::string_view kDefaultSaveName = "批注.md";

struct savePathReq {
  std::string DefaultName;
  static auto Fields() { return std::tuple{field("default_name", &savePathReq::DefaultName)}; }
};

Result<std::string> executablePath(base::Env& env) {
  auto exe = base::ExecutablePath(env);
  if (!exe) {
    return base::Fail(Error::Wrap(exe.error(), "取可执行文件路径失败: " + exe.error().message()));
  }
  return base::AbsPath(*exe);
}

Result<void> ensureMDFileAssociation(base::Env& env) {
  auto exe = executablePath(env);
  if (!exe) return base::Fail(exe.error());
  return platform::EnsureMarkdownAssociation(*exe, kDisplayName, env);
}

// The program is the default the desktop finds for Markdown files.
bool userChoiceIsOurs(base::Env& env) { return platform::MarkdownDefaultIsOurs(env); }

// Makes the program the default in the user's own list. needsConfirm: a
// list of the running desktop, which the desktop reads first, still names
// another program; there is no settings page to send the user to.
Result<Json> registerDefaultMD(base::Env& env) {
  const bool already = userChoiceIsOurs(env);
  auto exe = executablePath(env);
  if (!exe) return base::Fail(exe.error());
  if (auto res = platform::MakeMarkdownDefault(*exe, kDisplayName, env); !res) {
    return base::Fail(res.error());
  }
  return Json(Table{{"alreadyDefault", already},
                    {"needsConfirm", !userChoiceIsOurs(env)},
                    {"progId", std::string(platform::kDesktopID)},
                    {"registered", true},
                    {"settingsOpened", false}});
}

// The file name the dialog proposes: the last element of the given name
// (either kind of slash), "批注.md" when that is blank or a folder's dot
// name, ".md" added when it has no extension.
std::string saveFileName(std::string_view given) {
  std::string_view name = base::TrimSpace(given);
  if (const size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) {
    name = name.substr(cut + 1);
  }
  if (name.empty() || name == "." || name == "..") return std::string(kDefaultSaveName);
  std::string out(name);
  if (out.find('.') == std::string::npos) out += ".md";
  return out;
}

// The Documents folder, else the home folder's "Documents" when it is a
// folder, else the home folder, else ".".
std::string defaultSaveDir(base::Env& env) {
  if (std::string docs = platform::DocumentsFolder(env); !docs.empty()) return docs;
  const std::string home = platform::CurrentXdgFolders().home;
  if (base::IsBlank(home)) return ".";
  if (std::string docs = base::JoinPath({home, "Documents"}); base::IsDir(docs, env)) return docs;
  return home;
}

Result<std::string> pickSaveFile(platform::SaveDialog& dialog, const std::string& name,
                                 base::Env& env) {
  const platform::SaveFileRequest req{
      .title = std::string(kSaveTitle),
      .folder = defaultSaveDir(env),
      .name = name,
      // "*" is every file here; the label keeps the form users know.
      .filters = {{"Markdown (*.md)", "*.md"}, {"所有文件 (*.*)", "*"}},
      .defaultExtension = ".md"};
  auto chosen = dialog.Pick(req, requestStopToken());
  if (!chosen) return chosen;
  return std::string(base::TrimSpace(*chosen));
}

}  // namespace

Result<void> EnsureFileAssociation(base::Env& env) { return ensureMDFileAssociation(env); }

void cApp::SetDefaultMD(const Request&, Response& w) const {
  auto res = registerDefaultMD(svc.env());
  if (!res) return fail(w, 500, res.error().message());
  ok(w, *res);
}

void cApp::SavePath(const Request& r, Response& w) const {
  savePathReq req;
  if (!decodeRequest(r, w, req)) return;
  // The dialog may stay open for long: a page that goes away closes it.
  http::ClientWatch watchClient;
  const std::string name = saveFileName(req.DefaultName);
  if (name.find('\0') != std::string::npos) {
    return fail(w, 500, "文件名含有零字符，无法交给保存对话框");
  }
  const auto& dialog = svc.config.SaveDialog;
  if (!dialog) {
    // No native dialog (a run without a display, the page in a browser):
    // the page asks for the path itself, starting from what the dialog
    // would have proposed. "path" stays empty for pages that only know the
    // dialog's answer, which take it as a cancel.
    const std::string folder = defaultSaveDir(svc.env());
    ok(w, PathReply{.DefaultPath = base::JoinPath({folder, name}),
                    .Dialog = false,
                    .Folder = folder,
                    .Name = name});
    return;
  }
  auto path = pickSaveFile(*dialog, name, svc.env());
  if (!path) return fail(w, 500, path.error().message());
  ok(w, PathReply{.Path = *path});
}

}  // namespace qo::controller
