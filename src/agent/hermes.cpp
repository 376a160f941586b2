// Hermes's configuration file: where it is, the server entry's merge as text
// (line by line, keeping everything else of the file) and the write with its
// backup.
#include <fmt/format.h>

#include <cstdlib>

#include "agent/agent.h"
#include "agent/internal.h"
#include "base/env.h"
#include "base/path.h"
#include "base/text.h"

namespace qo::agent {

namespace {

constexpr std::string_view kSection = "mcp_servers:";
constexpr std::string_view kEntry = "  quillorbit:";

std::string_view trimLineBreaks(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// CRLF pairs as LF, trailing line breaks removed, split at LF.
std::vector<std::string> splitLines(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  while (!lf.empty() && lf.back() == '\n') lf.pop_back();
  return base::Split(lf, "\n");
}

bool blank(std::string_view line) { return base::IsBlank(line); }

// Ends the section: a line in the first column that is no comment.
bool endsSection(std::string_view line) {
  return !blank(line) && line[0] != '#' && line[0] != ' ' && line[0] != '\t';
}

// Ends an entry: a line of the section with at most two leading blanks (a
// tab is no indentation here, so a first-column comment ends it too).
bool endsEntry(std::string_view line) {
  if (blank(line)) return false;
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n <= 2;
}

bool isEntry(std::string_view line) {
  return line.starts_with("  ") && !line.starts_with("   ") &&
         base::TrimSpace(line) == base::TrimSpace(kEntry);
}

std::string join(const std::vector<std::string>& lines, std::string_view eol) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += eol;
  }
  return out;
}

}  // namespace

QO_JSON_WRITTEN_RECORD_DEFINE(HermesWriteResult)

Result<std::string> HermesConfigPath() {
  const char* home = std::getenv("HOME");
  const std::string_view dir = base::TrimSpace(home == nullptr ? "" : home);
  if (dir.empty()) return base::Fail(ErrHermesDir);
  return base::JoinPath({dir, ".hermes", "config.yaml"});
}

std::string HermesServerBlock(std::string_view rendered) {
  const size_t at = rendered.find(kEntry);
  if (at == std::string_view::npos) return "";
  return std::string(trimLineBreaks(rendered.substr(at)));
}

std::string MergeHermesConfig(std::string_view existing, std::string_view block) {
  block = trimLineBreaks(block);
  if (block.empty()) return std::string(existing);
  if (base::IsBlank(existing)) return fmt::format("{}\n{}\n", kSection, block);

  const std::string_view eol = existing.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::vector<std::string> lines = splitLines(existing);
  const std::vector<std::string> entry = splitLines(block);

  size_t section = 0;
  while (section < lines.size() && trimRightBlanks(lines[section]) != kSection) ++section;
  if (section == lines.size()) {
    lines.emplace_back();
    lines.emplace_back(kSection);
    lines.insert(lines.end(), entry.begin(), entry.end());
    return join(lines, eol);
  }

  size_t end = section + 1;
  while (end < lines.size() && !endsSection(lines[end])) ++end;
  size_t first = section + 1;
  while (first < end && !isEntry(lines[first])) ++first;
  if (first == end) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(section + 1), entry.begin(),
                 entry.end());
    return join(lines, eol);
  }
  size_t last = first + 1;
  while (last < end && !endsEntry(lines[last])) ++last;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(first),
              lines.begin() + static_cast<std::ptrdiff_t>(last));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(first), entry.begin(), entry.end());
  return join(lines, eol);
}

Result<HermesWriteResult> WriteHermesConfig(std::string_view block, const base::Clock& clock,
                                            base::Env& env) {
  auto path = HermesConfigPath();
  if (!path) return base::Fail(path.error());
  if (base::IsBlank(block)) return base::Fail(ErrAgentInvalid);
  if (auto made = base::MkdirAll(base::DirName(*path), 0700, env); !made) {
    return base::Fail(made.error());
  }
  HermesWriteResult out{.Path = *path};
  std::string existing;
  if (auto read = base::ReadRegularFile(*path, env)) {
    existing = std::move(*read);
    out.Backup = *path + ".bak-" + localStamp(clock.Now(), "%Y%m%d-%H%M%S");
    // The backup holds exactly the text that is merged, not a second read.
    if (auto copied =
            base::WriteFileAtomic(env, out.Backup, existing, base::AtomicWrite{.mode = 0600});
        !copied) {
      return base::Fail(Error::Wrap(copied.error(), "备份原配置失败: " + copied.error().message()));
    }
  } else if (base::Is(read.error(), base::ErrNotExist)) {
    out.Created = true;
  } else {
    return base::Fail(read.error());
  }
  // Like the registry's own files: a link planted under the temporary name is
  // removed, never written through, and the file is created afresh.
  if (auto written = base::WriteFileFresh(*path, MergeHermesConfig(existing, block), 0600, env);
      !written) {
    return base::Fail(written.error());
  }
  return out;
}

}  // namespace qo::agent
