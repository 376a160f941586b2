/*
 * Tests how review records are sealed into a byte container and opened again. Sealing and opening
 * are run back to back for round trips, a fixed byte string pins the stored layout, and hand-built
 * containers reach lengths and modes that a normal seal does not produce. The layout checked
 * throughout is 8 bytes of magic, 1 mode byte and, for a keyed seal, a 12-byte nonce, the
 * ciphertext and a 16-byte tag. The label passed to both calls is authenticated but not stored, so
 * opening needs the same label as sealing.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/hash.h"
#include "reviewfile/gcm.h"
#include "reviewfile/reviewfile.h"

namespace qo::reviewfile {
namespace {

// 32 bytes is the length a keyed seal needs; a 16-byte key is refused below.
const std::string kKey(32, '\x5a');
const std::string kOtherKey(32, '\x33');

// Turns each pair of hex digits into one byte, so "0a0b" gives the bytes 10 and 11. A last
// unpaired digit is dropped, and std::stoi throws on a pair that starts with no hex digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Puts the header in front of any bytes without sealing them, so a test can pair a mode with a
// body that is too short or not encrypted.
std::string container(unsigned char mode, std::string_view rest) {
  return std::string(kBoxMagic) + static_cast<char>(mode) + std::string(rest);
}

// The 37 bytes are 8 of magic, 1 of mode, 12 of nonce and 16 of tag; GCM adds no padding, so an
// empty payload gives a box of exactly 37 bytes.
TEST(SealBox, KeyedSealIsPayloadPlus37BytesAndOpens) {
  for (std::string payload : {std::string(), std::string("[]"), std::string(5000, 'x')}) {
    auto box = sealBox(kKey, opsLabel, payload);
    ASSERT_TRUE(box) << box.error().message();
    EXPECT_EQ(box->size(), payload.size() + 37);
    EXPECT_EQ(box->substr(0, 8), kBoxMagic);
    EXPECT_EQ(static_cast<unsigned char>((*box)[8]), kModeGCM);
    auto opened = openBox(kKey, opsLabel, *box);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, payload);
  }
}

// The on-disk form, pinned by bytes computed elsewhere (another AES-GCM
// implementation): magic, mode 1, nonce, ciphertext, tag, with the label as
// associated data. Files written by earlier builds must keep opening.
TEST(SealBox, KnownAnswerPinsTheStoredForm) {
  std::string key;
  // The key is the bytes 0 to 31, appended one by one because a string built from a literal would
  // stop at the leading zero byte.
  for (int i = 0; i < 32; i++) key += static_cast<char>(i);
  const std::string nonce = unhex("000102030405060708090a0b");
  const std::string payload = R"([{"id":"op_1"}])";
  const std::string sealed =
      unhex("1c79f472a1c7f839e231c8ba9394256bfe5cb33dc537b067c4d08ead6ca78f");
  // The magic and mode are spelled out here instead of using the constants, so changing a constant
  // fails this test.
  const std::string stored = "QOB0PS01" + std::string(1, '\x01') + nonce + sealed;

  auto opened = openBox(key, opsLabel, stored);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, payload);
  // sealBox picks its own nonce, so the bytes can be compared only through the lower-level call
  // that takes one. The result is 31 bytes: 15 of ciphertext and 16 of tag.
  auto box = gcm::seal(key, nonce, opsLabel, payload);
  ASSERT_TRUE(box) << box.error().message();
  EXPECT_EQ(base::HexEncode(*box), base::HexEncode(sealed));
  EXPECT_FALSE(openBox(key, propLabel, stored)) << "the label is part of the seal";
}

TEST(SealBox, TwoSealsOfOnePayloadDifferAndBothOpen) {
  const std::string payload = R"([{"id":"op_1","comment":"same"}])";
  auto a = sealBox(kKey, propLabel, payload);
  auto b = sealBox(kKey, propLabel, payload);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_NE(a->substr(9, 12), b->substr(9, 12));  // a fresh nonce each time
  EXPECT_EQ(*openBox(kKey, propLabel, *a), payload);
  EXPECT_EQ(*openBox(kKey, propLabel, *b), payload);
}

TEST(SealBox, WithoutKeyWritesPlainContainer) {
  auto box = sealBox("", opsLabel, "[1,2]");
  ASSERT_TRUE(box);
  EXPECT_EQ(*box, container(kModePlain, "[1,2]"));
  EXPECT_EQ(*openBox("", opsLabel, *box), "[1,2]");
}

TEST(SealBox, RefusesKeyOfWrongLength) {
  // OpenSSL would read 32 bytes from a shorter key.
  auto box = sealBox(std::string(16, 'k'), opsLabel, "[]");
  ASSERT_FALSE(box);
}

TEST(OpenBox, WrongLabelOrKeyFailsAuthentication) {
  auto box = sealBox(kKey, opsLabel, "[]");
  ASSERT_TRUE(box);
  // Each pair changes one thing, the label or the key, and keeps the other right.
  for (auto [key, label] : {std::pair{std::string_view(kKey), propLabel},
                            std::pair{std::string_view(kOtherKey), opsLabel}}) {
    auto r = openBox(key, label, *box);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrCorruptRecord));
    EXPECT_EQ(r.error().message(), "审批记录损坏: 认证失败（密钥不匹配或文件被修改）");
  }
}

TEST(OpenBox, AnyChangedByteFromNonceOnFailsAuthentication) {
  auto box = sealBox(kKey, opsLabel, R"([{"id":"op_1"}])");
  ASSERT_TRUE(box);
  // Starts after magic and mode, since a change there selects another way of reading instead of
  // failing authentication. The 15-byte payload makes a 52-byte box, so offsets 9 to 51 cover
  // nonce, ciphertext and tag.
  for (size_t i = 9; i < box->size(); ++i) {
    std::string bad = *box;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    auto r = openBox(kKey, opsLabel, bad);
    ASSERT_FALSE(r) << "offset " << i;
    EXPECT_TRUE(base::Is(r.error(), ErrCorruptRecord)) << "offset " << i;
  }
}

struct OpenCase {
  const char* name;
  std::string data;
  bool withKey;
  // Exactly one of: the payload expected, or the error value expected.
  std::optional<std::string> payload;
  // Null when a payload is expected; the test dereferences it only when payload is nullopt.
  const ErrorDef* err;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenBoxShapes : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenBoxShapes, OpensOrFailsByLength) {
  const auto& c = GetParam();
  auto r = openBox(c.withKey ? std::string_view(kKey) : std::string_view(), opsLabel, c.data);
  // Tests whether a payload is set, not whether it has text: the empty string is an expected
  // success in two cases.
  if (c.payload) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, *c.payload);
  } else {
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), *c.err)) << r.error().message();
  }
}

// Data without the full 8-byte magic comes back unchanged, so 7 bytes of it are plain data while
// all 8 with no mode byte are corrupt. A sealed body needs at least 12 + 16 = 28 bytes; 11, 12 and
// 27 fall short at the nonce, the missing tag and the last tag byte.
INSTANTIATE_TEST_SUITE_P(
    Shapes, OpenBoxShapes,
    ::testing::Values(
        OpenCase{"Empty", "", true, std::string(), nullptr},
        OpenCase{"ShortPlainJson", "[]", true, std::string("[]"), nullptr},
        OpenCase{"PlainJson", R"([{"id":"op_1"}])", false, std::string(R"([{"id":"op_1"}])"),
                 nullptr},
        OpenCase{"SevenBytesOfMagic", "QOB0PS0", true, std::string("QOB0PS0"), nullptr},
        OpenCase{"MagicAlone", std::string(kBoxMagic), true, std::nullopt, &ErrCorruptRecord},
        OpenCase{"PlainModeEmpty", container(kModePlain, ""), false, std::string(), nullptr},
        OpenCase{"PlainModeWithoutKey", container(kModePlain, "[7]"), false, std::string("[7]"),
                 nullptr},
        OpenCase{"PlainModeWithKey", container(kModePlain, "[7]"), true, std::string("[7]"),
                 nullptr},
        OpenCase{"SealedWithoutKey", container(kModeGCM, std::string(40, 'n')), false, std::nullopt,
                 &ErrKeyMissing},
        OpenCase{"SealedShorterThanNonce", container(kModeGCM, std::string(11, 'n')), true,
                 std::nullopt, &ErrCorruptRecord},
        OpenCase{"SealedNonceOnly", container(kModeGCM, std::string(12, 'n')), true, std::nullopt,
                 &ErrCorruptRecord},
        OpenCase{"SealedTagTooShort", container(kModeGCM, std::string(12 + 15, 'n')), true,
                 std::nullopt, &ErrCorruptRecord},
        OpenCase{"UnknownMode", container(2, "[]"), true, std::nullopt, &ErrCorruptRecord}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qo::reviewfile
