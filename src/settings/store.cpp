/*
 * Reads the settings file once at load and answers later reads from memory; a change updates the
 * held record and rewrites the file under one lock, so writes of a store cannot overlap or land
 * out of order.
 */
#include "base/log.h"
#include "base/path.h"
#include "base/record_json.h"
#include "settings/settings.h"

namespace qo::settings {

using base::Fail;

QO_JSON_RECORD_DEFINE(Settings, "settings")

Result<std::unique_ptr<Store>> Load(std::string_view dataDir, base::Env& env) {
  if (dataDir.empty()) return Fail(ErrEmptyDir);
  std::unique_ptr<Store> s(new Store(base::JoinPath({dataDir, "settings.json"}), env));
  auto text = base::ReadFile(s->path_, env);
  if (!text) {
    if (!base::Is(text.error(), base::ErrNotExist)) {
      base::Logf("[settings] 读取 {} 失败，按默认设置运行: {}", s->path_, text.error().message());
    }
    return s;
  }
  // An empty file fails here too: it is not a record.
  auto parsed = base::ParseJSON<Settings>(*text);
  if (!parsed) {
    base::Logf("[settings] 解析 {} 失败，按默认设置运行: {}", s->path_, parsed.error().message());
    return s;
  }
  // Needs no lock: the store is not shared until it is returned.
  s->cur_ = *parsed;
  return s;
}

int64_t Store::Get() const {
  std::lock_guard lk(mu_);
  return cur_.MaxMemoryMB;
}

Result<int64_t> Store::Set(int64_t value) {
  std::lock_guard lk(mu_);
  cur_.MaxMemoryMB = value;
  if (auto r = write(); !r) return Fail(r.error());
  return cur_.MaxMemoryMB;
}

Result<void> Store::write() {
  // Load accepts a folder that does not exist yet, so the first write has to create it.
  if (auto r = base::MkdirAll(base::DirName(path_), 0700, env_); !r) return r;
  std::string data = base::DumpJSON(base::Json(cur_), 2) + "\n";
  // WriteFileViaTmp removes its temporary file when the final rename fails.
  return base::WriteFileViaTmp(path_, data, 0600, env_);
}

}  // namespace qo::settings
