/*
 * Runs Resolve on a table of overrides and environment values, and then on a folder that cannot be
 * made. For each row the test moves into its temporary folder, sets or unsets the three variables
 * and plants a legacy file, all before the call, since Resolve works from that state. The returned
 * Dir or Err is then compared with the row and with what lies on disk. The rows fix the order:
 * override, QUILLORBIT_HOME, HOME, then an absolute XDG_CONFIG_HOME. Legacy data moves in only
 * when one of the last two decided.
 */
#include "appdata/appdata.h"
#include "appdata/testenv.h"

namespace qo::appdata {
namespace {

using testing::DataDirTest;

// nullptr leaves a variable unset; "{tmp}" stands for the test's folder.
struct OrderCase {
  // Becomes part of the gtest name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* override;  // Resolve's override, when not null
  const char* envHome;   // QUILLORBIT_HOME
  const char* home;      // HOME
  const char* xdg;       // XDG_CONFIG_HOME
  // Dereferenced after expand, as want is, so neither may be null in a row.
  const char* legacy;    // where a legacy folder with data lies
  const char* want;      // Dir; "" when no folder can be determined
  // True when the legacy workspace.json must turn up in Dir; false demands an empty Dir and no
  // "[appdata]" log line. Rows with an empty want return before it is looked at.
  bool migrated;
  friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
};

// Rows give a lower choice as well where they can, so that a wrong order shows. Cleaning is purely
// textual: "./rel//a/../data" loses the "./", the doubled slash and the "a/.." pair and becomes
// "rel/data", still relative. Where xdg is null but home is set, the legacy folder is expected
// under home's .config.
const OrderCase kOrder[] = {
    {"OverrideWinsAndIsCleaned", "{tmp}/over//x/./", "{tmp}/env", "{tmp}/home", "{tmp}/config",
     "{tmp}/config/quillorbit", "{tmp}/over/x", false},
    {"RelativeOverrideStaysRelative", "./rel//a/../data", nullptr, "{tmp}/home", "{tmp}/config",
     "{tmp}/config/quillorbit", "rel/data", false},
    {"EnvironmentVariable", nullptr, "{tmp}/env/", "{tmp}/home", "{tmp}/config",
     "{tmp}/config/quillorbit", "{tmp}/env", false},
    {"BlankOverrideIsIgnoredAndValuesAreTrimmed", "  ", "  {tmp}/env/ ", "{tmp}/home",
     "{tmp}/config", "{tmp}/config/quillorbit", "{tmp}/env", false},
    {"BlankHomeCountsAsNone", nullptr, nullptr, " ", "{tmp}/config", "{tmp}/config/quillorbit",
     "{tmp}/config/.quillorbit", true},
    {"HomeFolder", nullptr, nullptr, "{tmp}/home", "{tmp}/config", "{tmp}/config/quillorbit",
     "{tmp}/home/.quillorbit", true},
    {"EmptyEnvironmentVariableIsIgnored", nullptr, "", "{tmp}/home", "{tmp}/config",
     "{tmp}/config/quillorbit", "{tmp}/home/.quillorbit", true},
    {"RoamingFolderDefaultsUnderHome", nullptr, nullptr, "{tmp}/home", nullptr,
     "{tmp}/home/.config/quillorbit", "{tmp}/home/.quillorbit", true},
    {"RoamingFolderWithoutHome", nullptr, nullptr, nullptr, "{tmp}/config",
     "{tmp}/config/quillorbit", "{tmp}/config/.quillorbit", true},
    {"EmptyHomeCountsAsNone", nullptr, nullptr, "", "{tmp}/config", "{tmp}/config/quillorbit",
     "{tmp}/config/.quillorbit", true},
    {"NoFolderAtAll", nullptr, nullptr, nullptr, nullptr, "{tmp}/config/quillorbit", "", false},
    {"RelativeRoamingFolderIsIgnored", nullptr, nullptr, nullptr, "rel/config",
     "{tmp}/rel/config/quillorbit", "", false},
};

class ResolutionOrder : public DataDirTest, public ::testing::WithParamInterface<OrderCase> {
 protected:
  // Keeps null and "" apart: null gives nullopt, which setOrUnset turns into an unset variable,
  // while "" becomes a variable that is set but empty. Blanks around the path are kept, so
  // trimming them is left to Resolve.
  std::optional<std::string> expand(const char* s) const {
    if (s == nullptr) return std::nullopt;
    std::string out = s;
    // Replaces the first "{tmp}" only, five characters long: with tmp_ as "/t/x", "{tmp}/env/"
    // becomes "/t/x/env/".
    if (auto i = out.find("{tmp}"); i != std::string::npos) out.replace(i, 5, tmp_);
    return out;
  }
};

TEST_P(ResolutionOrder, PicksTheFolderAndMigratesOnlyTheDefault) {
  const OrderCase& c = GetParam();
  // A relative result such as "rel/data" is created below the working directory, so that has to be
  // the temporary folder. TearDown changes back.
  ASSERT_EQ(chdir(tmp_.c_str()), 0);
  setOrUnset("QUILLORBIT_HOME", expand(c.envHome));
  setOrUnset("HOME", expand(c.home));
  setOrUnset("XDG_CONFIG_HOME", expand(c.xdg));
  write(*expand(c.legacy) + "/workspace.json", "legacy");

  const Resolved r = Resolve(c.override ? *expand(c.override) : "", base::DefaultEnv());
  const std::string& dir = r.Dir;
  EXPECT_EQ(dir, *expand(c.want));

  if (dir.empty()) {
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_TRUE(base::Is(*r.Err, ErrNoDataDir));
    EXPECT_EQ(r.Err->message(), "无法确定工作目录：主目录与配置目录都不可用");
    // SetUp has made both parent folders, so a folder wrongly created in one of them would be
    // found here.
    EXPECT_FALSE(base::PathExists(home_ + "/.quillorbit", base::DefaultEnv()));
    EXPECT_FALSE(base::PathExists(config_ + "/.quillorbit", base::DefaultEnv()));
    return;
  }
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_TRUE(base::IsDir(dir, base::DefaultEnv()));
  // No row creates the wanted folder beforehand, so the mode comes from Resolve.
  EXPECT_EQ(modeOf(dir), 0700u);
  if (c.migrated) {
    EXPECT_EQ(read(dir + "/workspace.json"), "legacy");
  } else {
    EXPECT_EQ(tree(dir), std::vector<std::string>{});
    EXPECT_EQ(logCount("[appdata]"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(DataDir, ResolutionOrder, ::testing::ValuesIn(kOrder),
                         [](const auto& info) { return std::string(info.param.name); });

class ResolveTest : public DataDirTest {};

TEST_F(ResolveTest, UncreatableFolderIsStillReturnedWithTheCause) {
  // A regular file in the place of a parent folder makes creation fail whatever rights the test
  // runs with.
  write(tmp_ + "/file", "not a folder");
  const Resolved r = Resolve(tmp_ + "/file/data/", base::DefaultEnv());
  // The path comes back cleaned, without its trailing slash, although the folder could not be
  // made.
  EXPECT_EQ(r.Dir, tmp_ + "/file/data");
  ASSERT_TRUE(r.Err.has_value());
  ASSERT_NE(r.Err->cause(), nullptr);
  EXPECT_EQ(r.Err->message(),
            "创建工作目录失败 " + tmp_ + "/file/data: " + r.Err->cause()->message());
  EXPECT_FALSE(r.Err->cause()->message().empty());
}

}  // namespace
}  // namespace qo::appdata
