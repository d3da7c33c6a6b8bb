#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "engine/enrollment.hpp"
#include "engine/identity.hpp"
#include "engine/signed_request.hpp"
#include "engine/texts.hpp"
#include "support/system.hpp"
#include "support/test_app.hpp"

namespace kadrel::engine {
namespace {

using testing::TestApp;

// RFC 8032, test 1.
const Bytes kSeed = *from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
constexpr std::string_view kPublicKeyText = "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr std::string_view kSeedBase64 = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void plant_protected_seed(TestApp& t, std::span<const std::uint8_t> seed) {
  auto sealed = t.protection.protect(seed);
  write_file(t.data_dir() / texts::kKeyFile, as_text(*sealed));
}

class MigrationVariable : public testing::ScopedVariable {
 public:
  explicit MigrationVariable(const char* value) : ScopedVariable("TUVIK_REMOTE_MIGRATE_LEGACY_KEY", value) {}
};

TEST(DeviceKey, KnownAnswersOfTheRfcTestKey) {
  TestApp t;
  plant_protected_seed(t, kSeed);
  auto identity = load_device_identity(t.app());
  ASSERT_TRUE(identity) << identity.error();
  const std::string text = encode_public_key(identity->public_key());
  EXPECT_EQ(text, kPublicKeyText);
  EXPECT_EQ(text.size(), 60u);

  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  auto enrollment_signature = identity->sign(as_bytes(enrollment_text(token, text)));
  ASSERT_TRUE(enrollment_signature);
  EXPECT_EQ(base64_encode(*enrollment_signature),
            "oRjU8he/mn/GPK4e6qXNhVWjyxo9A/CSbawgsR0QTIASfo4rXorPbj51Svd5U/24Cyn8soN+YuIhNEl9rH5MDg==");

  EnrollmentState enrollment{"d1", "https://recette.tuvik.example", std::string(kPublicKeyText)};
  auto request = prepare_signed_agent_request(
      t.app(), enrollment, "/api/agent/heartbeat", [] { return Result<std::string>(R"({"deviceId":"d1"})"); },
      [] { return Result<std::string>("0123456789ab4def8123456789abcdef"); });
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->timestamp, "1700000000000");
  EXPECT_EQ(request->url, "https://recette.tuvik.example/api/agent/heartbeat");
  EXPECT_EQ(signing_text("POST", "/api/agent/heartbeat", request->timestamp, request->nonce,
                         sha256_hex(as_bytes(request->body)).value()),
            "POST\n/api/agent/heartbeat\n1700000000000\n0123456789ab4def8123456789abcdef\n"
            "e99709b6f103460cc14ccd6de2acfd43dfe3bbbff5be11427037250098e0815f");
  EXPECT_EQ(request->signature,
            "ywzVLAV82TUkBjuzRRYVtNTNrYvsRPY614KuEZhKqqrouVTmdVpjjPahbVzLztBhnRIrhvZIeSXZDOFKQXV/DA==");
}

TEST(DeviceKey, FirstLoadCreatesOneProtectedKeyThatLaterLoadsReturn) {
  TestApp t;
  auto first = load_device_identity(t.app());
  ASSERT_TRUE(first) << first.error();
  auto second = load_device_identity(t.app());
  ASSERT_TRUE(second);
  EXPECT_EQ(first->public_key(), second->public_key());
  const auto text = encode_public_key(first->public_key());
  EXPECT_TRUE(text.starts_with("MCowBQYDK2VwAyEA"));
  EXPECT_TRUE(text.ends_with("=") && !text.ends_with("=="));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(t.data_dir())) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "agent-ed25519.dpapi");
    if (const auto mode = testing::posix_mode(entry)) {
      EXPECT_EQ(*mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
  }
  EXPECT_EQ(files, 1);
}

TEST(DeviceKey, FailedProtectedWritesLeaveNothingBehind) {
  TestApp t;
  t.protection.fail_restrict = true;
  auto refused = load_device_identity(t.app());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), texts::kKeyPermissions);
  EXPECT_TRUE(std::filesystem::is_empty(t.data_dir()));
  t.protection.fail_restrict = false;
  t.protection.fail_protect = true;
  EXPECT_EQ(load_device_identity(t.app()).error(), "La protection " KADREL_SYSTEM_NAME " de cette identité est indisponible.");
  EXPECT_TRUE(std::filesystem::is_empty(t.data_dir()));
}

TEST(DeviceKey, LegacyAndProtectedFilesFollowTheMigrationRules) {
  const Bytes other(32, 7);
  struct Case {
    const char* name;
    bool protected_file;
    std::string legacy;  // empty: no legacy file
    const char* variable;
    std::string error;  // empty: success
    bool legacy_left;
  };
  const std::string seed_text(kSeedBase64);
  const std::vector<Case> cases = {
      {"protected only", true, "", "true", "", false},
      {"equal, variable true", true, seed_text + "\n", "true", "", false},
      {"equal, variable True", true, seed_text, "True", std::string(texts::kLegacyRemains), true},
      {"equal, variable with space", true, seed_text, " true", std::string(texts::kLegacyRemains), true},
      {"equal, no variable", true, seed_text, nullptr, std::string(texts::kLegacyRemains), true},
      {"different, variable true", true, base64_encode(other), "true", std::string(texts::kKeysDiffer), true},
      {"protected, legacy bad base64", true, "pas-une-clé", "true", std::string(texts::kLegacyInvalid), true},
      {"legacy only, variable true", false, " " + seed_text + "\r\n", "true", "", false},
      {"legacy only, no variable", false, seed_text, nullptr, std::string(texts::kMigrationRequired), true},
      {"legacy only without padding", false, seed_text.substr(0, 43), "true", std::string(texts::kDevKeyInvalid), true},
      {"legacy only, 31 bytes", false, base64_encode(Bytes(31, 1)), "true", std::string(texts::kKeySize), true},
      {"legacy only, not UTF-8", false, "\xff\xfe", "true", std::string(texts::kDevKeyUnreadable), true},
  };
  for (const auto& c : cases) {
    TestApp t;
    MigrationVariable variable(c.variable);
    if (c.protected_file) plant_protected_seed(t, kSeed);
    if (!c.legacy.empty()) write_file(t.data_dir() / texts::kLegacyKeyFile, c.legacy);
    const std::string protected_before =
        c.protected_file ? read_whole(t.data_dir() / texts::kKeyFile) : std::string();
    auto identity = load_device_identity(t.app());
    if (c.error.empty()) {
      ASSERT_TRUE(identity) << c.name << ": " << identity.error();
      EXPECT_EQ(encode_public_key(identity->public_key()), kPublicKeyText) << c.name;
    } else {
      ASSERT_FALSE(identity) << c.name;
      EXPECT_EQ(identity.error(), c.error) << c.name;
    }
    EXPECT_EQ(std::filesystem::exists(t.data_dir() / texts::kLegacyKeyFile), c.legacy_left) << c.name;
    if (c.protected_file) {
      EXPECT_EQ(read_whole(t.data_dir() / texts::kKeyFile), protected_before) << c.name << ": never rewritten";
    }
  }
}

TEST(DeviceKey, ProtectedContentOfTheWrongSizeIsRefused) {
  TestApp t;
  plant_protected_seed(t, Bytes(33, 1));
  EXPECT_EQ(load_device_identity(t.app()).error(), texts::kProtectedKeySize);
  write_file(t.data_dir() / texts::kKeyFile, "");
  EXPECT_EQ(load_device_identity(t.app()).error(), "Bloc de clé invalide.");
}

TEST(EnrolledIdentity, NeverCreatesAKeyAndRefusesAnotherKey) {
  TestApp t;
  auto missing = load_enrolled_identity(t.app(), kPublicKeyText);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), texts::kIdentityMissing);
  EXPECT_FALSE(std::filesystem::exists(t.data_dir() / texts::kKeyFile));
  plant_protected_seed(t, kSeed);
  EXPECT_TRUE(load_enrolled_identity(t.app(), kPublicKeyText));
  EXPECT_EQ(load_enrolled_identity(t.app(), std::string(kPublicKeyText) + " ").error(), texts::kIdentityMismatch);
  std::string changed(kPublicKeyText);
  changed[20] = changed[20] == 'A' ? 'B' : 'A';
  EXPECT_EQ(load_enrolled_identity(t.app(), changed).error(), texts::kIdentityMismatch);
}

TEST(SignedRequest, NoncesAreFreshVersionFourAndSignaturesDiffer) {
  TestApp t;
  plant_protected_seed(t, kSeed);
  EnrollmentState enrollment{"d1", "https://recette.tuvik.example", std::string(kPublicKeyText)};
  auto body = [] { return Result<std::string>("{}"); };
  auto a = prepare_signed_agent_request(t.app(), enrollment, "/api/agent/heartbeat", body);
  auto b = prepare_signed_agent_request(t.app(), enrollment, "/api/agent/heartbeat", body);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->timestamp, b->timestamp);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->signature, b->signature);
  const std::regex nonce("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  for (const auto* r : {&*a, &*b}) {
    EXPECT_TRUE(std::regex_match(r->nonce, nonce)) << r->nonce;
    EXPECT_EQ(r->signature.size(), 88u);
    EXPECT_TRUE(r->signature.ends_with("=="));
  }
  t.clock.set_ms(-5);
  EXPECT_EQ(prepare_signed_agent_request(t.app(), enrollment, "/api/agent/heartbeat", body).error(),
            "Horloge système invalide.");
  t.clock.set_ms(1'700'000'000'000);
  auto refused_body = [] { return Result<std::string>(fail("corps refusé")); };
  EXPECT_EQ(prepare_signed_agent_request(t.app(), enrollment, "/api/agent/heartbeat", refused_body).error(),
            "corps refusé");
  EXPECT_EQ(status_line(403), "403 Forbidden");
  EXPECT_EQ(status_line(401), "401 Unauthorized");
  EXPECT_EQ(status_line(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace kadrel::engine
