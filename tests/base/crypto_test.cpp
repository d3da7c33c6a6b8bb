// The crypto of base/crypto.hpp with known answers; built for Linux (OpenSSL) and for Windows
// (CNG and libgcrypt), where it runs under Wine with the same vectors.
#include <string>
#include <vector>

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

// Keys are read in their exact DER forms only: another version, algorithm, parameters,
// attributes or length encoding is refused, on every system alike.
TEST(Ed25519, KeysAreReadInTheirExactFormsOnly) {
  const std::string seed = kVectors[0].secret;
  const std::string pub = kVectors[0].pub;
  EXPECT_EQ(to_hex(*Ed25519Key::from_seed(hex(seed))->pkcs8()), "302e020100300506032b657004220420" + seed);
  EXPECT_EQ(to_hex(*Ed25519Key::from_seed(hex(seed))->public_key_spki()), "302a300506032b6570032100" + pub);
  for (const std::string& der : std::vector<std::string>{
           "302e020101300506032b657004220420" + seed,                    // version 1
           "3030020100300506032b657004220420" + seed + "a000",           // attributes
           "3051020101300506032b657004220420" + seed + "812100" + pub,   // with the public key
           "3030020100300706032b6570050004220420" + seed,                // NULL parameters
           "302e020100300506032b656e04220420" + seed,                    // X25519
           "30812e020100300506032b657004220420" + seed,                  // long-form length
           "302c020100300506032b65700420" + seed,                        // seed not wrapped
       }) {
    EXPECT_FALSE(Ed25519Key::from_pkcs8(hex(der))) << der;
  }
  const auto key = *Ed25519Key::from_seed(hex(seed));
  const auto sig = *key.sign({});
  EXPECT_TRUE(ed25519_verify(hex("302a300506032b6570032100" + pub), {}, sig));
  for (const std::string& spki : std::vector<std::string>{
           "302c300706032b65700500032100" + pub,   // NULL parameters
           "302a300506032b6570032101" + pub,       // unused bits
           "302a300506032b656e032100" + pub,       // X25519
           "30812a300506032b6570032100" + pub,     // long-form length
           "00" + pub,                             // 33 bytes
           pub.substr(2),                          // 31 bytes
       }) {
    EXPECT_FALSE(ed25519_verify(hex(spki), {}, sig)) << spki;
  }
}

// A signature whose S is lifted by the group order verifies in the arithmetic but is refused.
TEST(Ed25519, NonCanonicalSIsRefused) {
  const Vector& v = kVectors[2];
  Bytes sig = hex(v.signature);
  const Bytes order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  int carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const int sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum & 0xFF);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0);
  EXPECT_TRUE(ed25519_verify(hex(v.pub), hex(v.message), hex(v.signature)));
  EXPECT_FALSE(ed25519_verify(hex(v.pub), hex(v.message), sig));
}

// A thousand keys, each signing a message of its own length: the public keys and signatures
// digest to the same value on every system, so no library drops a leading zero byte or derives
// a key otherwise.
TEST(Ed25519, ManyKeysAgreeAcrossSystems) {
  Bytes transcript;
  for (int i = 0; i < 1000; ++i) {
    const auto seed = sha256(as_bytes("seed " + std::to_string(i)));
    ASSERT_TRUE(seed) << seed.error();
    const auto key = Ed25519Key::from_seed(*seed);
    ASSERT_TRUE(key);
    const Bytes message(static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
    const auto sig = key->sign(message);
    ASSERT_TRUE(sig);
    const auto pub = *key->public_key_raw();
    ASSERT_TRUE(ed25519_verify(pub, message, *sig)) << i;
    transcript.insert(transcript.end(), pub.begin(), pub.end());
    transcript.insert(transcript.end(), sig->begin(), sig->end());
  }
  EXPECT_EQ(sha256_hex(transcript).value(), "ffcdd5bbafd66c89b4c6ca308143eb5480aad4c6101760701f67668d01b4344c");
}

TEST(Digests, KnownAnswers) {
  EXPECT_EQ(sha256_hex(as_bytes("abc")).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex({}).value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")).value(),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(Bytes(1'000'000, 'a')).value(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(to_hex(blake2b512(as_bytes("abc"))),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533"
            "cc9518d38aa8dbf1925ab92386edd4009923");
  EXPECT_EQ(to_hex(blake2b512({})),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934e"
            "b04b903a685b1448b755d56f701afe9be2ce");
}

// GCM's published test cases 13, 14 and 16 (256-bit keys): ciphertext then tag.
TEST(Aes256Gcm, KnownAnswers) {
  struct Case {
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* aad;
    const char* sealed;
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
       "ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
       "bcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    const auto sealed = aes256gcm_seal(hex(c.key), hex(c.nonce), hex(c.plaintext), hex(c.aad));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(to_hex(*sealed), c.sealed);
    const auto opened = aes256gcm_open(hex(c.key), hex(c.nonce), hex(c.sealed), hex(c.aad));
    ASSERT_TRUE(opened) << c.sealed;
    EXPECT_EQ(to_hex(*opened), c.plaintext);
  }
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
  auto tag_flipped = *sealed;
  tag_flipped.back() ^= 0x80;
  EXPECT_FALSE(aes256gcm_open(key, nonce, tag_flipped, aad));
  EXPECT_FALSE(aes256gcm_open(key, Bytes(12, 8), *sealed, aad));
  EXPECT_FALSE(aes256gcm_seal(Bytes(31, 7), nonce, as_bytes("x"), aad));
  EXPECT_FALSE(aes256gcm_seal(key, Bytes(16, 9), as_bytes("x"), aad));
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
