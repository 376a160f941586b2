// Helpers shared by the tests of batches and their exchange files: a
// temporary folder, golden files, and opinions to seed documents with.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/path.h"
#include "model/model.h"
#include "testing/temp_dir.h"

namespace qo::review::testing {

using qo::testing::TempDir;

// The expected bytes of tests/review/golden/<name>.
inline std::string golden(std::string_view name) {
  const std::string path = base::JoinPath({QO_TEST_SOURCE_DIR, "golden", name});
  auto r = base::ReadFile(path, base::DefaultEnv());
  EXPECT_TRUE(r.has_value()) << "missing golden file " << path;
  return r.value_or("");
}

inline std::string readText(const std::string& path) {
  auto r = base::ReadFile(path, base::DefaultEnv());
  EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().message());
  return r.value_or("");
}

inline void writeText(const std::string& path, std::string_view text) {
  ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0755, base::DefaultEnv()));
  ASSERT_TRUE(base::WriteFileViaTmp(path, text, 0644, base::DefaultEnv()));
}

// An open opinion of version v on lines [line, endLine].
inline model::Opinion opinion(std::string id, int64_t v, int64_t line, int64_t endLine = 0,
                              int64_t createdAt = 100) {
  return model::Opinion{.ID = std::move(id),
                        .Version = v,
                        .Line = line,
                        .EndLine = endLine == 0 ? line : endLine,
                        .Comment = "comment",
                        .Author = "u1",
                        .CreatedAt = createdAt,
                        .Status = model::kOpinionOpen,
                        .AgentStatus = model::kAgentPending,
                        .ReviewStatus = model::kReviewOpen};
}

inline model::Version version(int64_t no) {
  return model::Version{.No = no, .ID = "ver_" + std::to_string(no), .CreatedAt = 50 + no};
}

}  // namespace qo::review::testing
