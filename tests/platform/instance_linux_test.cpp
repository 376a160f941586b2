// The single-instance lock and its activation channel on Linux, in a runtime
// folder of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "platform/platform.h"
#include "testing/child.h"
#include "testing/env_guard.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace qo::platform {
namespace {

using qo::testing::TempDir;

constexpr std::string_view kName = "Tavenmoor";

std::unique_ptr<SingleInstance> acquire(const std::string& dir) {
  auto got = AcquireInstance(kName, dir, base::DefaultEnv());
  EXPECT_TRUE(got) << (got ? "" : got.error().message());
  return got ? std::move(*got) : nullptr;
}

// Waits with a stop that another thread requests at once.
Result<bool> waitStopped(SingleInstance& inst) {
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  return inst.WaitActivation(stop.get_token());
}

TEST(SingleInstance, ASecondAcquireSignalsTheHolderAndFails) {
  TempDir dir;
  auto first = acquire(dir.root());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->ChannelError());

  for (int launch = 0; launch < 2; ++launch) {
    auto second = AcquireInstance(kName, dir.root(), base::DefaultEnv());
    ASSERT_FALSE(second);
    EXPECT_TRUE(base::Is(second.error(), ErrAlreadyRunning));
  }
  // One request to come to the front per launch, then none until the stop.
  for (int launch = 0; launch < 2; ++launch) {
    auto got = first->WaitActivation({});
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
  }
  auto stopped = waitStopped(*first);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);

  const std::string lock = dir / "DesktopApp_Tavenmoor.lock";
  const std::string sock = dir / "DesktopApp_Activate_Tavenmoor.sock";
  EXPECT_EQ(qo::testing::modeOf(lock), 0600u);
  EXPECT_EQ(qo::testing::modeOf(sock), 0600u);
  first.reset();
  EXPECT_FALSE(base::PathExists(sock, base::DefaultEnv())) << "the channel goes with the instance";
  EXPECT_TRUE(base::PathExists(lock, base::DefaultEnv())) << "the lock file stays for the next run";
  EXPECT_TRUE(acquire(dir.root())) << "the lock is free again";
}

// A crashed run leaves its channel behind: the next run replaces it, and
// later launches reach the new one.
TEST(SingleInstance, AStaleChannelIsReplacedOnceTheLockIsHeld) {
  TempDir dir;
  const std::string sock = dir / "DesktopApp_Activate_Tavenmoor.sock";
  {
    const int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);  // the socket file stays, nobody reads it
  }
  auto inst = acquire(dir.root());
  ASSERT_TRUE(inst);
  EXPECT_FALSE(inst->ChannelError());
  ASSERT_FALSE(AcquireInstance(kName, dir.root(), base::DefaultEnv()));
  auto got = inst->WaitActivation({});
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
}

// A launch that tries again while it waits for the running instance to go
// asks it to come to the front only once: a quiet try leaves the channel
// empty. The running instance here is the test's own lock and socket.
TEST(SingleInstance, AQuietAcquireFailsWithoutAskingTheHolder) {
  TempDir dir;
  const int lock = ::open((dir / "DesktopApp_Tavenmoor.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir / "DesktopApp_Activate_Tavenmoor.sock").c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  char buf[4];

  auto quiet = AcquireInstance(kName, dir.root(), base::DefaultEnv(), false);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(base::Is(quiet.error(), ErrAlreadyRunning));
  EXPECT_LT(::recv(s, buf, sizeof buf, 0), 0) << "a quiet try sent a request";
  EXPECT_EQ(errno, EAGAIN);

  ASSERT_FALSE(AcquireInstance(kName, dir.root(), base::DefaultEnv()));
  EXPECT_EQ(::recv(s, buf, sizeof buf, 0), 1) << "the first try asks";
  ::close(s);
  ::close(lock);
}

// The web engine's helper processes outlive a window for a while; one that
// inherited the lock file would keep the lock after the program is gone.
TEST(SingleInstance, AChildProcessDoesNotKeepTheLock) {
  TempDir dir;
  auto inst = acquire(dir.root());
  ASSERT_TRUE(inst);
  // Its first line comes after the exec, which closes what it must not keep.
  qo::testing::Child child("/bin/sh", {"-c", "echo up; exec sleep 30"});
  ASSERT_EQ(child.ReadLine(), "up\n");
  inst.reset();
  EXPECT_TRUE(acquire(dir.root())) << "the lock went with its holder";
}

// Without a channel (here: its path is too long for a socket) the instance
// runs on; its waiter only waits for the stop.
TEST(SingleInstance, WithoutAChannelTheWaiterOnlyWaitsForTheStop) {
  TempDir dir;
  const std::string deep = dir.mkdir(std::string(110, 'd'));
  auto inst = acquire(deep);
  ASSERT_TRUE(inst);
  ASSERT_TRUE(inst->ChannelError());
  EXPECT_NE(inst->ChannelError()->message().find("too long"), std::string::npos);
  EXPECT_FALSE(AcquireInstance(kName, deep, base::DefaultEnv())) << "the lock holds all the same";
  auto stopped = waitStopped(*inst);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
}

TEST(SingleInstance, NamesAreMadeSafeForFileNames) {
  TempDir dir;
  auto got = AcquireInstance("Desk App/../x", dir.root(), base::DefaultEnv());
  ASSERT_TRUE(got);
  EXPECT_TRUE(base::PathExists(dir / "DesktopApp_Desk_App_.._x.lock", base::DefaultEnv()));
}

// The lock file and the channel's file are the file system's it is given: a
// lock file that cannot be made is the error, and the channel left by a
// crashed run is removed through it.
TEST(SingleInstance, TheLockAndTheChannelGoThroughTheFileSystemItIsGiven) {
  TempDir dir;
  qo::testing::FaultEnv env;
  env.Fail({.op = qo::testing::FsOp::kCreate, .err = EROFS, .pathHas = ".lock"});
  auto refused = AcquireInstance(kName, dir.root(), env);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("open " + dir.root() + "/DesktopApp_"),
            std::string::npos)
      << refused.error().message();

  env.Clear();
  env.Fail({.op = qo::testing::FsOp::kUnlink, .err = EACCES, .pathHas = ".sock"});
  auto got = AcquireInstance(kName, dir.root(), env);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE((*got)->ChannelError());
  EXPECT_NE((*got)->ChannelError()->message().find("remove "), std::string::npos);
  env.Clear();
}

TEST(InstanceFolder, IsTheRuntimeFolderElseAPrivateOneUnderTmp) {
  {
    qo::testing::EnvGuard rt("XDG_RUNTIME_DIR", std::string("/run/user/4242"));
    auto dir = InstanceFolder(base::DefaultEnv());
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, "/run/user/4242");
  }
  qo::testing::EnvGuard rt("XDG_RUNTIME_DIR", std::nullopt);
  auto dir = InstanceFolder(base::DefaultEnv());
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, "/tmp/quillorbit-" + std::to_string(::getuid()));
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());

  // A folder that others may enter is refused.
  ASSERT_EQ(::chmod(dir->c_str(), 0755), 0);
  auto open = InstanceFolder(base::DefaultEnv());
  ::chmod(dir->c_str(), 0700);
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message().find("私有目录"), std::string::npos);
}

}  // namespace
}  // namespace qo::platform
