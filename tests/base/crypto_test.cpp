#include <gtest/gtest.h>

#include "base/crypto.hpp"

namespace kadrel {
namespace {

Bytes hex(std::string_view text) { return *from_hex(text); }

// RFC 8032, section 7.1, tests 1 to 3.
struct Vector {
  const char* secret;
  const char* pub;
  const char* message;
  const char* signature;
};
const Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, KnownAnswers) {
  for (const auto& v : kVectors) {
    auto key = Ed25519Key::from_seed(hex(v.secret));
    ASSERT_TRUE(key);
    EXPECT_EQ(to_hex(*key->public_key_raw()), v.pub);
    auto sig = key->sign(hex(v.message));
    ASSERT_TRUE(sig);
    EXPECT_EQ(to_hex(*sig), v.signature);
    EXPECT_TRUE(ed25519_verify(hex(v.pub), hex(v.message), *sig));
    auto spki = *key->public_key_spki();
    ASSERT_EQ(spki.size(), 44u);
    EXPECT_EQ(to_hex(Bytes(spki.begin(), spki.begin() + 12)), "302a300506032b6570032100");
    EXPECT_TRUE(ed25519_verify(spki, hex(v.message), *sig));
  }
}

TEST(Ed25519, VerificationRefusesTamperingAndBadKeys) {
  auto key = *Ed25519Key::from_seed(hex(kVectors[1].secret));
  auto sig = *key.sign(hex("72"));
  auto pub = *key.public_key_spki();
  EXPECT_FALSE(ed25519_verify(pub, hex("73"), sig));
  auto flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(pub, hex("72"), flipped));
  EXPECT_FALSE(ed25519_verify(Bytes(pub.begin(), pub.end() - 1), hex("72"), sig));
  EXPECT_FALSE(ed25519_verify(pub, hex("72"), std::span(sig).first(63)));
}

TEST(Ed25519, Pkcs8RoundTripAndRefusals) {
  auto key = *Ed25519Key::generate();
  auto der = *key.pkcs8();
  EXPECT_EQ(der.size(), 48u);
  auto again = Ed25519Key::from_pkcs8(der);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->public_key_raw(), *key.public_key_raw());
  auto truncated = der;
  truncated.pop_back();
  EXPECT_FALSE(Ed25519Key::from_pkcs8(truncated));
  auto longer = der;
  longer.push_back(0);
  EXPECT_FALSE(Ed25519Key::from_pkcs8(longer));
  EXPECT_FALSE(Ed25519Key::from_seed(Bytes(31, 1)));
}

TEST(Digests, KnownAnswers) {
  EXPECT_EQ(sha256_hex(as_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(blake2b512(as_bytes("abc"))),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533"
            "cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(Aes256Gcm, SealOpenAndTamperRefusal) {
  const Bytes key(32, 7), nonce(12, 9), aad{'v', '1'};
  auto sealed = aes256gcm_seal(key, nonce, as_bytes("jeton secret"), aad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 12u + 16u);
  auto opened = aes256gcm_open(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(as_text(*opened), "jeton secret");
  auto tampered = *sealed;
  tampered[0] ^= 1;
  EXPECT_FALSE(aes256gcm_open(key, nonce, tampered, aad));
  EXPECT_FALSE(aes256gcm_open(key, nonce, *sealed, Bytes{'v', '2'}));
  EXPECT_FALSE(aes256gcm_open(Bytes(32, 8), nonce, *sealed, aad));
  EXPECT_FALSE(aes256gcm_open(key, nonce, Bytes(15, 0), aad));
}

TEST(ConstantTime, Equality) {
  EXPECT_TRUE(constant_time_equal(as_bytes("abc"), as_bytes("abc")));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abd")));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("ab")));
}

TEST(Random, FillsAndDiffers) {
  auto a = *random_bytes(32);
  auto b = *random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kadrel
