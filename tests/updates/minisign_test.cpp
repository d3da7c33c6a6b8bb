#include "updates/minisign.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/text.hpp"
#include "context/config.hpp"
#include "support/fake_backend/update_routes.hpp"
#include "support/fakes.hpp"

namespace kadrel::updates {
namespace {

using testing::MinisignToolKey;
using testing::SignOptions;
using testing::TestMinisignSigner;

std::filesystem::path write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return path;
}

Status verify_text(std::string_view public_key_file, std::string_view signature_file, std::string_view data) {
  auto key = minisign::parse_public_key(public_key_file);
  if (!key) return fail(key.error());
  auto signature = minisign::parse_signature(signature_file);
  if (!signature) return fail(signature.error());
  return minisign::verify(*key, *signature, as_bytes(data));
}

class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    auto key = MinisignToolKey::generate(dir_->path());
    if (key) tool_ = new MinisignToolKey(*key);
  }
  static void TearDownTestSuite() {
    delete tool_;
    tool_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (tool_ == nullptr) GTEST_SKIP() << "minisign is not installed";
  }
  static std::string tool_public_key() {
    std::ifstream in(tool_->public_key_file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static testing::TempDir* dir_;
  static MinisignToolKey* tool_;
};
testing::TempDir* MinisignTest::dir_ = nullptr;
MinisignToolKey* MinisignTest::tool_ = nullptr;

constexpr std::string_view kInstaller = "MZ\x90\x00 installer bytes of a test release\n";

TEST_F(MinisignTest, VerifiesBothFormsMadeByTheTool) {
  const auto file = write_file(dir_->path() / "setup.exe", kInstaller);
  for (const bool legacy : {false, true}) {
    const auto signature = tool_->sign(file, "timestamp:1700000000\tfile:setup.exe\tversion:0.4.0", legacy);
    ASSERT_TRUE(signature) << legacy;
    auto parsed = minisign::parse_signature(*signature);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->algorithm, legacy ? minisign::Algorithm::Legacy : minisign::Algorithm::Prehashed);
    EXPECT_TRUE(verify_text(tool_public_key(), *signature, kInstaller)) << legacy;
    EXPECT_TRUE(minisign::trusted_comment_names_version(parsed->trusted_comment, "0.4.0"));
    // One byte more or less in the file breaks it.
    EXPECT_FALSE(verify_text(tool_public_key(), *signature, std::string(kInstaller) + "x"));
    EXPECT_FALSE(verify_text(tool_public_key(), *signature, kInstaller.substr(1)));
    // Through the configured form (base64 of the file texts) too.
    auto key = minisign::parse_public_key_base64(tool_->public_key_base64());
    auto from_base64 = minisign::parse_signature_base64(testing::base64_of(*signature));
    ASSERT_TRUE(key && from_base64);
    EXPECT_TRUE(minisign::verify(*key, *from_base64, as_bytes(kInstaller)));
  }
}

TEST_F(MinisignTest, OwnSignerIsAcceptedByTheTool) {
  TestMinisignSigner signer;
  const auto file = write_file(dir_->path() / "own.exe", kInstaller);
  const auto public_key = write_file(dir_->path() / "own.pub", signer.public_key_file_text());
  MinisignToolKey as_tool{public_key, {}};
  for (const char* algorithm : {"ED", "Ed"}) {
    SignOptions options;
    options.algorithm = algorithm;
    options.trusted_comment = "timestamp:1700000000\tversion:0.4.0";
    const std::string signature = signer.sign(kInstaller, options);
    EXPECT_TRUE(as_tool.verify(file, signature)) << algorithm;
    EXPECT_TRUE(verify_text(signer.public_key_file_text(), signature, kInstaller)) << algorithm;
  }
}

TEST_F(MinisignTest, RefusesEveryMutant) {
  TestMinisignSigner signer;
  TestMinisignSigner stranger;
  const std::string good = signer.sign(kInstaller);
  ASSERT_TRUE(verify_text(signer.public_key_file_text(), good, kInstaller));

  auto with = [&](auto change) {
    SignOptions options;
    change(options);
    return signer.sign(kInstaller, options);
  };
  std::array<std::uint8_t, 8> other_id = signer.key_id();
  other_id[0] ^= 0xff;
  SignOptions forged;  // another key that claims this key's id
  forged.key_id = signer.key_id();

  const auto lines = [&] {
    std::vector<std::string> out;
    std::string line;
    for (char c : good) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u);
  const auto join = [](std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) out += p + "\n";
    return out;
  };

  struct Case {
    const char* name;
    std::string signature;
  };
  const Case cases[] = {
      {"unknown algorithm", with([](SignOptions& o) { o.algorithm = "EE"; })},
      {"lower-case algorithm", with([](SignOptions& o) { o.algorithm = "ed"; })},
      {"foreign key id", with([&](SignOptions& o) { o.key_id = other_id; })},
      {"another key with this key id", stranger.sign(kInstaller, forged)},
      {"broken signature", with([](SignOptions& o) { o.corrupt_signature = true; })},
      {"broken global signature", with([](SignOptions& o) { o.corrupt_global = true; })},
      {"trusted comment changed after signing",
       with([](SignOptions& o) { o.signed_trusted_comment = "timestamp:1700000000\tversion:0.3.0"; })},
      {"legacy form claimed for a prehashed signature", [&] {
         auto raw = *base64_decode(lines[1]);
         raw[1] = 'd';
         return join({lines[0], base64_encode(raw), lines[2], lines[3]});
       }()},
      {"untrusted comment without its prefix", join({"comment: x", lines[1], lines[2], lines[3]})},
      {"trusted comment without its prefix", join({lines[0], lines[1], "comment: x", lines[3]})},
      {"missing global signature", join({lines[0], lines[1], lines[2]})},
      {"missing first line", join({lines[1], lines[2], lines[3]})},
      {"extra line", join({lines[0], lines[1], lines[2], lines[3], ""})},
      {"signature line cut", join({lines[0], lines[1].substr(0, 60), lines[2], lines[3]})},
      {"global signature cut", join({lines[0], lines[1], lines[2], lines[3].substr(0, 40)})},
      {"signature line not base64", join({lines[0], "@@" + lines[1].substr(2), lines[2], lines[3]})},
      {"file cut in the middle", good.substr(0, good.size() / 2)},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verify_text(signer.public_key_file_text(), c.signature, kInstaller)) << c.name;
  }
  // Windows line endings are the same file.
  std::string crlf;
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify_text(signer.public_key_file_text(), crlf, kInstaller));
}

TEST(MinisignKey, ReadsTheConfiguredKeyAndRefusesMalformedOnes) {
  const auto& config = context::build_config();
  auto key = minisign::parse_public_key_base64(config.updatePublicKey);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(config.updatePublicKey.size(), 152u);

  TestMinisignSigner signer;
  const std::string text = signer.public_key_file_text();
  const std::string comment = text.substr(0, text.find('\n') + 1);
  std::string line = text.substr(comment.size());
  line.pop_back();
  auto raw = *base64_decode(line);
  auto other_algorithm = raw;
  other_algorithm[1] = 'D';
  const std::string refused[] = {
      "",
      comment,
      line + "\n",
      comment + line.substr(0, 40) + "\n",
      comment + base64_encode(other_algorithm) + "\n",
      comment + line + "\nextra\n",
      "public key\n" + line + "\n",
  };
  for (const auto& t : refused) EXPECT_FALSE(minisign::parse_public_key(t)) << t;
  EXPECT_FALSE(minisign::parse_public_key_base64("not base64!"));
  auto parsed = minisign::parse_public_key(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key_id, signer.key_id());
}

TEST(MinisignKey, ConfiguredKeyIdIsTheOneTheFileNames) {
  const auto& config = context::build_config();
  auto file = base64_decode(config.updatePublicKey);
  ASSERT_TRUE(file);
  const std::string text(as_text(*file));
  auto key = minisign::parse_public_key(text);
  ASSERT_TRUE(key);
  // "untrusted comment: minisign public key <ID>"
  EXPECT_NE(text.find(minisign::key_id_text(key->key_id)), std::string::npos) << text;
}

TEST(MinisignVersion, TrustedCommentMustNameTheReleaseVersion) {
  struct Case {
    const char* comment;
    const char* version;
    bool named;
  };
  const Case cases[] = {
      {"timestamp:1\tfile:setup.exe\tversion:0.4.0", "0.4.0", true},
      {"version:v0.4.0", "0.4.0", true},
      {"version:0.4.0", "v0.4.0", true},
      {"version:0.4.0+build.7\ttimestamp:1", "0.4.0+build.7", true},
      {"timestamp:1\tversion:0.4.0", "0.4.1", false},
      {"version:0.4.0+build.7", "0.4.0", false},
      {"version:0.4.0", "0.4.0+build.7", false},
      {"timestamp:1\tfile:setup.exe", "0.4.0", false},
      {"timestamp:1 version:0.4.0", "0.4.0", false},
      {"version: 0.4.0", "0.4.0", false},
      {"Version:0.4.0", "0.4.0", false},
      {"xversion:0.4.0", "0.4.0", false},
      {"", "0.4.0", false},
      {"version:garbage", "0.4.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(minisign::trusted_comment_names_version(c.comment, c.version), c.named) << c.comment << " / " << c.version;
  }
}

}  // namespace
}  // namespace kadrel::updates
