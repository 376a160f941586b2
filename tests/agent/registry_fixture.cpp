/*
 * Builds the store over the test's own folder, clock and file system; open() must come before
 * create(), which works through the store that open() keeps.
 */
#include <time.h>

#include "agent/registry.h"

namespace qo::agent {

// The members are built before this body runs, so TZ is already UTC when the C library reads it.
Registry::Registry() { ::tzset(); }

Registry::~Registry() {
  store_.reset();
  ::tzset();
}

Opened Registry::open() {
  Opened o = New(root(), env_, Options{.clock = clock_.get(), .random = random_});
  store_ = o.store;
  return o;
}

AgentProfile Registry::create(std::string_view name, std::string_view kind) {
  auto p = store_->Create(name, kind);
  if (!p) {
    ADD_FAILURE() << "Create: " << p.error().message();
    return {};
  }
  return *p;
}

base::Json Registry::readJSON(std::string_view rel) const {
  auto j = base::ParseJSONValue(qo::testing::readAll(at(rel)));
  return j ? *j : base::Json();
}

void Registry::put(std::string_view rel, std::string_view text) const {
  qo::testing::writeRaw(at(rel), text);
}

std::string Registry::tokenIn(const AgentProfile& p) const {
  std::string t = qo::testing::readAll(at(p.TokenFile));
  // At most one line break goes, so a second one would show up in a comparison.
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

}  // namespace qo::agent
