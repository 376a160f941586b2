// Hermes's configuration file: where it is, the server entry of a rendered
// text, and the write with its backup (the merge itself: hermes_merge.cpp).
#include <fmt/format.h>

#include <cstdlib>

#include "agent/agent.h"
#include "agent/internal.h"
#include "base/env.h"
#include "base/path.h"
#include "base/record_json.h"
#include "base/text.h"

namespace qo::agent {

namespace {

constexpr std::string_view kEntry = "  quillorbit:";

std::string_view trimLineBreaks(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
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
  auto merged = MergeHermesConfig(existing, block);
  if (!merged) {
    return base::Fail(Error::Wrap(
        merged.error(),
        fmt::format("{}（{} 保持原样，备份在 {}）", merged.error().message(), *path, out.Backup)));
  }
  // Like the registry's own files: a link planted under the temporary name is
  // removed, never written through, and the file is created afresh.
  if (auto written = base::WriteFileFresh(*path, *merged, 0600, env); !written) {
    return base::Fail(written.error());
  }
  return out;
}

}  // namespace qo::agent
