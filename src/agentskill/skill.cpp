// The skill files: front matter for the tool, the shared body, the tool's
// install section, all from texts compiled into the program.
#include <fmt/format.h>

#include <algorithm>

#include "agentskill/agentskill.h"
#include "agentskill/internal.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "embed/embed.h"

namespace qo::agentskill {

// The texts below assets/, compiled in by the build (cmake/embed.cmake).
const embed::FileSet& assetFiles();

namespace {

constexpr std::string_view kBody = "assets/body.md";

// The name is the full key, with its "assets/" prefix. The result is a copy, which Render can trim
// without touching the embedded text.
Result<std::string> asset(const std::string& name) {
  const std::string_view* text = assetFiles().File(name);
  if (text == nullptr) return base::Fail(Error::New("读取内嵌文件 " + name + " 失败"));
  return std::string(*text);
}

// Holds the key as well as the value, because Render writes each entry as one whole front matter
// line.
constexpr std::string_view kChineseDescription =
    "description: 处理 quillorbit 的改稿工单。当用户给出 *_handoff.md 路径，或要求「按 quillorbit "
    "的批注改文档」时使用。";

// The front matter lines of a format; none for "generic".
std::vector<std::string_view> frontMatter(std::string_view format) {
  if (format == "claude") {
    return {"name: quillorbit-review",
            "description: Process an quillorbit revision handoff. Use when the user provides a "
            "*_handoff.md path or asks to apply quillorbit annotations to a document."};
  }
  if (format == "hermes") {
    // The leading blanks inside these strings are the YAML nesting, so they must stay as they are.
    return {"name: quillorbit-review",
            kChineseDescription,
            "version: 1.0.0",
            "metadata:",
            "  hermes:",
            "    tags: [文档评审, quillorbit, 改稿]"};
  }
  // Every other format ends here. "generic" would get these lines too, which is why Render tests
  // for it before calling.
  return {"name: quillorbit-review", kChineseDescription};
}

bool knownFormat(std::string_view format) {
  return std::find(kSkillFormats.begin(), kSkillFormats.end(), format) != kSkillFormats.end();
}

// Strips the whole run of line ends, so "a\r\n\n" becomes "a" and Render can close the file with
// exactly one. Blanks at the end stay.
std::string trimLineEnds(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

Result<std::string> Render(std::string_view format) {
  // Checked first, because the format becomes part of an asset name below and a wrong one should
  // get the message that lists the choices.
  if (!knownFormat(format)) {
    return base::Fail(Error::New(
        fmt::format("未知格式 {}（可选 workbuddy / claude / hermes / opencode / generic / all）",
                    base::QuoteJSON(format))));
  }
  auto body = asset(std::string(kBody));
  if (!body) return base::Fail(body.error());
  auto install = asset(fmt::format("assets/install/{}.md", format));
  if (!install) return base::Fail(install.error());
  std::string out;
  if (format != "generic") {
    out += "---\n";
    for (std::string_view line : frontMatter(format)) out += fmt::format("{}\n", line);
    out += "---\n\n";
  }
  out += *body;
  // Added to whatever line end the body already has: a body that closes with one gets an empty
  // line before the install section.
  out += "\n";
  out += trimLineEnds(std::move(*install));
  out += "\n";
  return out;
}

// Writes two files for each chosen format and stops at the first error. Paths then still names
// what was written before it. For an empty out and "claude" the files are
// dist/skill/claude/SKILL.md and dist/skill/claude/proposal.schema.json.
Written Write(const std::string& out, std::string_view format, base::Env& env) {
  const std::string root = out.empty() ? base::JoinPath({"dist", "skill"}) : out;
  Written w;
  for (std::string_view f : chosen(format, kSkillFormats)) {
    // Rendered before the folder is made, so an unknown format leaves no empty folder behind.
    auto text = Render(f);
    if (!text) {
      w.Err = text.error();
      return w;
    }
    const std::string dir = base::JoinPath({root, f});
    const std::string name = f == "generic" ? "AGENTS.md" : "SKILL.md";
    const std::pair<std::string, std::string> files[] = {
        {base::JoinPath({dir, name}), *text},
        {base::JoinPath({dir, "proposal.schema.json"}), Schema(20)},
    };
    if (auto made = base::MkdirAll(dir, 0755, env); !made) {
      w.Err = made.error();
      return w;
    }
    for (const auto& [path, data] : files) {
      if (auto res = writeShared(path, data, env); !res) {
        w.Err = res.error();
        return w;
      }
      // Recorded only once the write has succeeded, so a file that failed is not listed.
      w.Paths.push_back(path);
    }
  }
  return w;
}

}  // namespace qo::agentskill
