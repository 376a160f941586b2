/*
 * Checks how a data key is made, wrapped into a slot file and read back, while the user key that
 * wraps it lives in a separate folder. The fixture keeps both under one temporary folder, so a
 * test can plant, swap or remove either file and then ask a keyring for the key. Several tests
 * make a valid slot with one keyring and open it with a fresh one, because a keyring that has
 * succeeded once answers from memory. Refusals are told apart as a slot mismatch or a corrupt
 * record. The last test covers how the user key's path follows from the environment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/text.h"
#include "reviewfile/reviewfile.h"
#include "testing/env_guard.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace qo::reviewfile {
namespace {

using qo::testing::EnvGuard;
using qo::testing::modeOf;
using qo::testing::namesIn;
using qo::testing::readAll;
using qo::testing::TempDir;
using qo::testing::writeRaw;

// Counts the calls of a real user-key provider.
class CountingProvider : public KeyProvider {
 public:
  explicit CountingProvider(std::string path) : inner_(std::move(path), base::DefaultEnv()) {}
  std::string Name() const override { return inner_.Name(); }
  Result<std::string> Wrap(std::string_view p) override {
    // Counted before the inner call, so a wrap that fails is counted as well.
    ++wraps;
    return inner_.Wrap(p);
  }
  Result<std::string> Unwrap(std::string_view w) override { return inner_.Unwrap(w); }
  // Atomic so that the count would stay right if several threads did reach Wrap together, the very
  // thing the concurrent test has to notice.
  std::atomic<int> wraps{0};

 private:
  UserKeyProvider inner_;
};

class KeyringTest : public ::testing::Test {
 protected:
  std::string keys() const { return tmp_ / "data/keys"; }
  std::string userKeyPath() const { return tmp_ / "config/quillorbit-key/user.key"; }
  // Each call builds a new provider over the same path, so keyrings in a test share only what is
  // on disk.
  std::shared_ptr<UserKeyProvider> provider() const {
    return std::make_shared<UserKeyProvider>(userKeyPath(), base::DefaultEnv());
  }
  std::string slot() const { return keys() + "/dek.slot.userkey"; }
  TempDir tmp_;
};

TEST_F(KeyringTest, FirstGetWritesPrivateSlotAndLaterKeyringsGetTheSameKey) {
  keyring first(keys(), provider(), base::DefaultEnv());
  auto key = first.get();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->size(), 32u);

  // The exact listing also shows that no temporary file stays behind beside the slot.
  EXPECT_EQ(namesIn(keys()), std::vector<std::string>{"dek.slot.userkey"});
  EXPECT_EQ(modeOf(slot()), 0600u);
  EXPECT_EQ(modeOf(keys()), 0700u);
  EXPECT_EQ(modeOf(userKeyPath()), 0600u);
  EXPECT_EQ(modeOf(tmp_ / "config/quillorbit-key"), 0700u);
  // The slot holds the key wrapped, never in the clear.
  std::string slotBytes = readAll(slot());
  // Both strings carry their length, so the search covers zero bytes inside the key too.
  EXPECT_EQ(slotBytes.find(*key), std::string::npos);

  keyring second(keys(), provider(), base::DefaultEnv());
  auto again = second.get();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *key);
  EXPECT_EQ(readAll(slot()), slotBytes);  // read, not rewritten
}

TEST_F(KeyringTest, KeyIsSettledByTheFirstSuccessAndAFailureIsTriedAgain) {
  std::string key;
  {
    // The scope ends this keyring, leaving the slot on disk but no key in memory for the next one.
    keyring made(keys(), provider(), base::DefaultEnv());
    auto k = made.get();
    ASSERT_TRUE(k) << k.error().message();
    key = *k;
  }
  // The user key is moved away and brought back while a keyring lives.
  const std::string away = tmp_ / "elsewhere.key";
  ASSERT_EQ(::rename(userKeyPath().c_str(), away.c_str()), 0);
  keyring ring(keys(), provider(), base::DefaultEnv());
  auto missing = ring.get();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrKeySlotMismatch)) << missing.error().message();
  EXPECT_FALSE(std::filesystem::exists(userKeyPath())) << "no other user key was made";
  ASSERT_EQ(::rename(away.c_str(), userKeyPath().c_str()), 0);
  // The same keyring is asked again on purpose: its earlier failure must not have been remembered.
  auto back = ring.get();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, key);

  // With the slot gone, an answer equal to the old key can only come from memory, and the slot
  // must not be written anew.
  ASSERT_EQ(::unlink(slot().c_str()), 0);
  EXPECT_EQ(*ring.get(), key);  // once had, no second look at the disk
  EXPECT_FALSE(std::filesystem::exists(slot()));
}

TEST_F(KeyringTest, ConcurrentFirstCallersShareOneKey) {
  auto prov = std::make_shared<CountingProvider>(userKeyPath());
  keyring ring(keys(), prov, base::DefaultEnv());
  std::vector<std::string> got(8);
  {
    // Leaving this scope joins the threads, so the results are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // only its own element, so the vector needs no lock.
      threads.emplace_back([&, i] {
        if (auto k = ring.get()) got[i] = *k;
      });
    }
  }
  // Eight callers but a single wrap: one of them made the key and the others got that same one. A
  // failed call would leave an empty string and break the comparisons.
  EXPECT_EQ(prov->wraps.load(), 1);
  for (const auto& k : got) EXPECT_EQ(k, got[0]);
  EXPECT_EQ(got[0].size(), 32u);
}

TEST_F(KeyringTest, ForeignSlotIsRefusedAndNothingIsWritten) {
  writeRaw(keys() + "/dek.slot.dpapi", "wrapped by windows");
  keyring ring(keys(), provider(), base::DefaultEnv());
  auto r = ring.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrKeySlotMismatch));
  EXPECT_EQ(r.error().message(),
            "密钥槽类型与当前平台不匹配，请改用导出/导入: 发现 dek.slot.dpapi，当前平台需要 "
            "dek.slot.userkey");
  // The refusal comes before anything is made: neither an own slot nor a user key appears beside
  // the foreign slot.
  EXPECT_EQ(namesIn(keys()), std::vector<std::string>{"dek.slot.dpapi"});
  EXPECT_FALSE(std::filesystem::exists(userKeyPath()));
}

TEST_F(KeyringTest, ForeignSlotNamesTheFirstInByteOrderAndSkipsFoldersAndTempFiles) {
  keyring ring(keys(), provider(), base::DefaultEnv());
  EXPECT_EQ(ring.foreignSlot(), "");  // no folder yet
  ASSERT_TRUE(base::MkdirAll(keys() + "/dek.slot.folder", 0700, base::DefaultEnv()));
  // A temporary file of the own slot shares the "dek.slot." prefix, yet must not count as foreign.
  writeRaw(keys() + "/dek.slot.userkey.tmp-77-1", "half written");
  writeRaw(keys() + "/dek.slot", "");  // 8 bytes: too short to be a slot
  writeRaw(keys() + "/other.slot.x", "");
  EXPECT_EQ(ring.foreignSlot(), "");
  writeRaw(keys() + "/dek.slot.zz", "z");
  // Written after "zz" but first in byte order, so the answer cannot depend on the order of
  // creation.
  writeRaw(keys() + "/dek.slot.b", "b");
  EXPECT_EQ(ring.foreignSlot(), keys() + "/dek.slot.b");
}

TEST_F(KeyringTest, LeftoverTempOfOwnSlotDoesNotBlockANewKey) {
  writeRaw(keys() + "/dek.slot.userkey.tmp-77-1", "half written");
  keyring ring(keys(), provider(), base::DefaultEnv());
  auto r = ring.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(std::filesystem::exists(slot()));
}

TEST_F(KeyringTest, EmptyOwnSlotIsDamageAndNoKeyIsMadeOverIt) {
  // A slot that exists but holds zero bytes is not treated as a missing one, which would lead to a
  // new key being written over it.
  writeRaw(slot(), "");
  keyring ring(keys(), provider(), base::DefaultEnv());
  auto r = ring.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrCorruptRecord));
  EXPECT_FALSE(base::Is(r.error(), ErrKeySlotMismatch));
  EXPECT_EQ(r.error().message(), "审批记录损坏: 密钥槽 dek.slot.userkey 为空");
  EXPECT_EQ(readAll(slot()), "");
  EXPECT_FALSE(std::filesystem::exists(userKeyPath()));
}

TEST_F(KeyringTest, SlotThatDoesNotUnwrapIsAMismatch) {
  // Made under this user's key, then the user key is replaced by another one.
  { ASSERT_TRUE(keyring(keys(), provider(), base::DefaultEnv()).get()); }
  // The replacement has the valid length of 32 bytes, so the failure comes from unwrapping and not
  // from a length check.
  writeRaw(userKeyPath(), std::string(32, '\x01'));
  auto r = keyring(keys(), provider(), base::DefaultEnv()).get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrKeySlotMismatch));
  EXPECT_EQ(r.error().message(),
            "密钥槽类型与当前平台不匹配，请改用导出/导入: "
            "用户密钥解密失败（可能是别的用户/机器包裹的密钥）");
}

TEST_F(KeyringTest, SlotWithoutAnyUserKeyIsAMismatchAndNoUserKeyIsMade) {
  { ASSERT_TRUE(keyring(keys(), provider(), base::DefaultEnv()).get()); }
  // A first get creates the user key when there is no slot; with a slot present, a missing user
  // key is an error instead, since a new one could not open that slot.
  ASSERT_EQ(::unlink(userKeyPath().c_str()), 0);
  auto r = keyring(keys(), provider(), base::DefaultEnv()).get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrKeySlotMismatch));
  EXPECT_NE(r.error().message().find("用户密钥不存在"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(userKeyPath()));
}

TEST_F(KeyringTest, SlotOfAShortKeyIsCorrupt) {
  // Wrapped under the right user key, so unwrapping works and only the length is wrong, 16 bytes
  // instead of 32.
  auto wrapped = provider()->Wrap(std::string(16, 'k'));
  ASSERT_TRUE(wrapped);
  writeRaw(slot(), *wrapped);
  auto r = keyring(keys(), provider(), base::DefaultEnv()).get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrCorruptRecord));
  EXPECT_EQ(r.error().message(), "审批记录损坏: 密钥长度异常");
}

TEST_F(KeyringTest, WrapFailureWritesNoSlot) {
  // An empty path is also what UserKeyPath gives when neither variable is set; wrapping then
  // fails, and no slot may be left that holds no usable key.
  keyring ring(keys(), std::make_shared<UserKeyProvider>("", base::DefaultEnv()),
               base::DefaultEnv());
  auto r = ring.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().message(), "包裹数据密钥失败: ")) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(slot()));
}

TEST_F(KeyringTest, UserKeyOfWrongSizeIsNeverReplaced) {
  writeRaw(userKeyPath(), "short");
  UserKeyProvider prov(userKeyPath(), base::DefaultEnv());
  // Wrap makes a missing user key, but one that is present with 5 bytes instead of 32 must be
  // reported and left as it is.
  auto w = prov.Wrap(std::string(32, 'd'));
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("用户密钥长度异常"), std::string::npos);
  EXPECT_EQ(readAll(userKeyPath()), "short");
  auto u = prov.Unwrap("");
  ASSERT_FALSE(u);
  EXPECT_TRUE(base::Is(u.error(), ErrCorruptRecord));
}

TEST(UserKeyPath, FollowsXdgConfigHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  };
  // A null pointer stands for an unset variable, "" for one set to nothing. A relative or empty
  // XDG_CONFIG_HOME falls back to HOME, a trailing slash in HOME is not doubled, and with neither
  // set the path is empty.
  for (const auto& c : {Case{"/x/cfg", "/home/u", "/x/cfg/quillorbit-key/user.key"},
                        Case{"relative/cfg", "/home/u", "/home/u/.config/quillorbit-key/user.key"},
                        Case{"", "/home/u", "/home/u/.config/quillorbit-key/user.key"},
                        Case{nullptr, "/home/u/", "/home/u/.config/quillorbit-key/user.key"},
                        Case{nullptr, nullptr, ""}}) {
    EnvGuard xdg("XDG_CONFIG_HOME", c.xdg);
    EnvGuard home("HOME", c.home);
    EXPECT_EQ(UserKeyPath(), c.want) << (c.xdg ? c.xdg : "(unset)");
  }
}

}  // namespace
}  // namespace qo::reviewfile
