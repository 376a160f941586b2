// The reply records from their field lists, as a tree and as a stream: a
// record with every field set and one as constructed, written both ways to
// the golden file's bytes, each list in the ascending key order the replies
// have always had.
//
// QO_WRITE_GOLDEN=1 writes the golden file from this run instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "controller/internal.h"
#include "controller/replies.h"

namespace qo::controller {
namespace {

using base::Json;

// Sets every field to a value that is written, each one different (see
// testing/records.h), and points each Ref at a filled value it keeps.
struct Filler {
  int n = 0;
  std::vector<std::shared_ptr<void>> kept;
  void operator()(std::string& v) { v = "值<" + std::to_string(++n) + ">"; }
  void operator()(int64_t& v) { v = ++n; }
  void operator()(double& v) { v = ++n + 0.25; }
  void operator()(bool& v) { v = true; }
  void operator()(Json& v) { v = Json{{"k", ++n}}; }
  template <typename T>
  void operator()(std::vector<T>& v) {
    v.resize(2);
    for (auto& e : v) (*this)(e);
  }
  template <typename T>
  void operator()(std::optional<T>& v) {
    (*this)(v.emplace());
  }
  template <typename T>
  void operator()(Ref<T>& r) {
    auto p = std::make_shared<T>();
    (*this)(*p);
    kept.push_back(p);
    r.v = p.get();
  }
  template <base::FieldRecord T>
  void operator()(T& v) {
    std::apply([&](const auto&... f) { ((*this)(v.*(f.member)), ...); }, T::Fields());
  }
};

// Points each Ref of a record as constructed at an empty value.
struct Emptier {
  std::vector<std::shared_ptr<void>> kept;
  template <typename T>
  void operator()(T&) {}
  template <typename T>
  void operator()(Ref<T>& r) {
    auto p = std::make_shared<T>();
    kept.push_back(p);
    r.v = p.get();
  }
};

struct Row {
  std::string name;
  std::vector<std::string> listed;
  Json full, empty;                 // as trees (to_json)
  std::string fullText, emptyText;  // as streams (Write into the reply writer)
};

template <typename T>
std::string streamed(const T& v) {
  std::string out;
  ReplyWriter w(out);
  Write(w, v);
  return out;
}

template <typename T>
Row row(const char* name) {
  Row r{name};
  std::apply([&](const auto&... f) { (r.listed.push_back(f.name), ...); }, T::Fields());
  Filler fill;
  T full{};
  fill(full);
  Emptier none;
  T empty{};
  std::apply([&](const auto&... f) { (none(empty.*(f.member)), ...); }, T::Fields());
  r.full = Json(full);
  r.empty = Json(empty);
  r.fullText = streamed(full);
  r.emptyText = streamed(empty);
  return r;
}

std::vector<Row> rows() {
  return {
      row<LocalUser>("LocalUser"),
      row<TokenReply>("TokenReply"),
      row<DeletedReply>("DeletedReply"),
      row<ReleasedReply>("ReleasedReply"),
      row<MeReply>("MeReply"),
      row<BatchRow>("BatchRow"),
      row<BatchesReply>("BatchesReply"),
      row<ClaimReply>("ClaimReply"),
      row<TicketReply>("TicketReply"),
      row<OpinionsReply>("OpinionsReply"),
      row<ProposeReply>("ProposeReply"),
      row<ProposalView>("ProposalView"),
      row<ProposalsReply>("ProposalsReply"),
      row<WaitCounts>("WaitCounts"),
      row<WaitResult>("WaitResult"),
      row<WaitReply>("WaitReply"),
      row<RevisionReply>("RevisionReply"),
      row<ReviewView>("ReviewView"),
      row<BatchClosedReply>("BatchClosedReply"),
      row<InitReply>("InitReply"),
      row<UsageReply>("UsageReply"),
      row<SettingsReply>("SettingsReply"),
      row<PathReply>("PathReply"),
      row<RefusalReply>("RefusalReply"),
  };
}

std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ReplyRecords, EveryRecordAsTreeAndAsStreamToTheGoldenBytes) {
  Json all = Json::object();
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.name);
    // Every key of the list is written, in the list's order, which is the
    // ascending byte order of the tables the records replaced.
    EXPECT_EQ(keysOf(r.full), r.listed);
    EXPECT_TRUE(std::is_sorted(r.listed.begin(), r.listed.end()));
    // The stream writes the very bytes of the tree.
    EXPECT_EQ(r.fullText, encodeJSON(r.full).value_or("none"));
    EXPECT_EQ(r.emptyText, encodeJSON(r.empty).value_or("none"));
    all[r.name] = Json{{"full", r.fullText}, {"empty", r.emptyText}};
  }
  const std::string golden = base::JoinPath({QO_TEST_SOURCE_DIR, "golden", "reply_records.json"});
  const std::string got = base::DumpJSON(all) + "\n";
  if (const char* w = std::getenv("QO_WRITE_GOLDEN"); w != nullptr && std::string(w) == "1") {
    ASSERT_TRUE(base::WriteFileAtomic(golden, got, 0644, base::DefaultEnv()));
    return;
  }
  auto want = base::ReadFile(golden, base::DefaultEnv());
  ASSERT_TRUE(want) << want.error().message();
  auto wantJson = base::ParseJSONValue(*want);
  ASSERT_TRUE(wantJson) << wantJson.error().message();
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(wantJson->contains(r.name));
    EXPECT_EQ(Json(r.fullText), (*wantJson)[r.name]["full"]);
    EXPECT_EQ(Json(r.emptyText), (*wantJson)[r.name]["empty"]);
  }
  EXPECT_EQ(got, *want);
}

}  // namespace
}  // namespace qo::controller
