/*
 * Checks how the reviewer's name and id are taken from the environment. Each table row sets or
 * clears USERNAME and USER, calls localUser() and compares both results: the first variable that
 * is not blank after trimming wins, and a fixed name stands in when neither is usable. The
 * environment belongs to the whole process, so guards are held while a test changes it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "controller/internal.h"
#include "testing/env_guard.h"

namespace qo::controller {
namespace {

using qo::testing::EnvGuard;

// A missing value clears the variable instead of leaving whatever the machine running the tests
// has set.
void setOrUnset(const char* name, const std::optional<std::string>& v) {
  if (v) {
    ::setenv(name, v->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

struct UserCase {
  const char* name;
  std::optional<std::string> username;  // none: unset
  std::optional<std::string> user;
  std::string wantName;
  std::string wantID;
};

// GoogleTest finds this through argument-dependent lookup and prints the case's name instead of
// its bytes.
void PrintTo(const UserCase& c, std::ostream* os) { *os << c.name; }

class LocalUserTest : public ::testing::TestWithParam<UserCase> {
 protected:
  EnvGuard username_{"USERNAME"};
  EnvGuard user_{"USER"};
};

TEST_P(LocalUserTest, NamesTheReviewerFromTheEnvironment) {
  const auto& c = GetParam();
  setOrUnset("USERNAME", c.username);
  setOrUnset("USER", c.user);
  const LocalUser u = localUser();
  EXPECT_EQ(u.Name, c.wantName);
  EXPECT_EQ(u.ID, c.wantID);
}

INSTANTIATE_TEST_SUITE_P(
    User, LocalUserTest,
    ::testing::Values(
        UserCase{"UsernameWins", "alice", "bob", "alice", "u_alice"},
        UserCase{"UsernameTrimmed", "  alice\t", "bob", "alice", "u_alice"},
        UserCase{"MixedCaseKeptInNameLoweredInID", "Alice.McKay", std::nullopt, "Alice.McKay",
                 "u_alice.mckay"},
        UserCase{"NonASCIILetterLowered", "ÉLODIE", std::nullopt, "ÉLODIE", "u_élodie"},
        UserCase{"UserWhenUsernameUnset", std::nullopt, " Bob ", "Bob", "u_bob"},
        UserCase{"UserWhenUsernameEmpty", "", "carol", "carol", "u_carol"},
        UserCase{"UserWhenUsernameBlank", " \t ", "Dave", "Dave", "u_dave"},
        UserCase{"FallbackWhenBothUnset", std::nullopt, std::nullopt, "本机用户", "u_本机用户"},
        UserCase{"FallbackWhenBothBlank", "  ", "\t", "本机用户", "u_本机用户"}),
    [](const auto& info) { return std::string(info.param.name); });

// The variable changes between calls in one process, so a value kept from the first call would
// fail the second check.
TEST(User, ReadsTheEnvironmentOnEveryCall) {
  EnvGuard username("USERNAME");
  ::setenv("USERNAME", "first", 1);
  EXPECT_EQ(localUser().Name, "first");
  ::setenv("USERNAME", "Second", 1);
  EXPECT_EQ(localUser().Name, "Second");
  EXPECT_EQ(localUser().ID, "u_second");
}

}  // namespace
}  // namespace qo::controller
