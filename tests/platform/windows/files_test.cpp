// Data protection, protected files and atomic writes on Windows.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "platform/protected_file.hpp"
#include "platform/windows/data_protection.hpp"
#include "platform/windows/wide.hpp"
#include "support.hpp"

namespace kadrel {
namespace {

using platform::windows_desktop::DpapiProtection;
using platform::windows_desktop::LocalBuffer;
using platform::windows_desktop::OwnedHandle;
using test::windows::read_text;
using test::windows::TempFolder;
using test::windows::write_text;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Holds a file open without sharing deletion or writing, as another program may: it can be
// neither replaced nor renamed while held.
OwnedHandle hold(const std::filesystem::path& file) {
  return OwnedHandle(::CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) found.push_back(entry.path().filename());
  std::sort(found.begin(), found.end());
  return found;
}

TEST(DataProtection, RoundTripsAndRefusesTamperedOrForeignBlocks) {
  DpapiProtection protection;
  const Bytes clear = bytes_of("{\"token\":\"secret\"}");
  auto sealed = dpapi_transform(protection, clear, true);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(std::search(sealed->begin(), sealed->end(), clear.begin(), clear.end()), sealed->end())
      << "the sealed form holds the clear text";
  auto opened = dpapi_transform(protection, *sealed, false);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, clear);

  // A flipped byte in the middle and at the end of the blob, a cut blob, and bytes that never
  // were a blob: all refused with the same sentence.
  std::vector<Bytes> damaged;
  damaged.push_back(*sealed);
  damaged.back()[damaged.back().size() / 2] ^= 0x01;
  damaged.push_back(*sealed);
  damaged.back().back() ^= 0x80;
  damaged.push_back(Bytes(sealed->begin(), sealed->end() - 8));
  damaged.push_back(bytes_of("not a protected block at all"));
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    auto refused = dpapi_transform(protection, damaged[i], false);
    ASSERT_FALSE(refused) << "damaged blob " << i << " opened";
    EXPECT_EQ(refused.error(), kProtectionUnavailable) << i;
  }
}

TEST(DataProtection, BlockSizesOutsideTheLimitsAreRefusedBeforeTheSystem) {
  DpapiProtection protection;
  struct Case {
    std::size_t size;
    bool protect;
    const char* expected;
  };
  const Case cases[] = {
      {0, true, kBlockInvalid},
      {kProtectedBlockLimit + 1, true, kBlockInvalid},
      {0, false, kBlockInvalid},
      {kProtectedBlockLimit + 1, false, kBlockInvalid},
      // Accepted by the size rule, but the sealed form outgrows the limit.
      {kProtectedBlockLimit, true, kProtectedBlockInvalid},
  };
  for (const auto& c : cases) {
    auto answer = dpapi_transform(protection, Bytes(c.size, 0x5A), c.protect);
    ASSERT_FALSE(answer) << c.size;
    EXPECT_EQ(answer.error(), c.expected) << c.size << (c.protect ? " protect" : " unprotect");
  }
}

// The access list of a file as its owner would read it back.
struct AccessList {
  bool protected_dacl = false;
  std::vector<std::pair<std::wstring, ACCESS_MASK>> allowed;  // SID text and rights
  int other_entries = 0;
  std::wstring sddl;
};

AccessList describe(PSECURITY_DESCRIPTOR descriptor) {
  AccessList list;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present) return list;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  list.protected_dacl = (control & SE_DACL_PROTECTED) != 0;
  LocalBuffer text;
  ULONG length = 0;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             reinterpret_cast<LPWSTR*>(text.out()), &length)) {
    list.sddl = static_cast<const wchar_t*>(text.get());
  }
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++list.other_entries;
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    LocalBuffer sid_text;
    ::ConvertSidToStringSidW(&allowed->SidStart, reinterpret_cast<LPWSTR*>(sid_text.out()));
    list.allowed.emplace_back(sid_text.get() != nullptr ? static_cast<const wchar_t*>(sid_text.get()) : L"?",
                              allowed->Mask);
    if ((header->AceFlags & INHERITED_ACE) != 0) ++list.other_entries;
  }
  return list;
}

AccessList access_list_of(const std::filesystem::path& file) {
  PACL dacl = nullptr;
  LocalBuffer descriptor;
  if (::GetNamedSecurityInfoW(file.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, descriptor.out()) != ERROR_SUCCESS) {
    return {};
  }
  return describe(descriptor.get());
}

// Full access for whoever owns the file, nobody else, nothing inherited.
void expect_owner_only(const AccessList& list) {
  EXPECT_TRUE(list.protected_dacl) << "inherited entries would reach the file";
  ASSERT_EQ(list.allowed.size(), 1U) << platform::windows_desktop::narrow(list.sddl);
  EXPECT_EQ(list.allowed[0].first, L"S-1-3-4") << "not the OWNER RIGHTS principal";
  EXPECT_EQ(list.allowed[0].second & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
  EXPECT_EQ(list.other_entries, 0) << platform::windows_desktop::narrow(list.sddl);
}

class ProtectedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::windows::running_as_administrator()) {
      GTEST_SKIP() << "not run as an administrator: the protected-file tests set the owner-only access list on "
                      "their files and read it back, and are run elevated";
    }
  }
  TempFolder folder;
  DpapiProtection protection;
  std::filesystem::path target = folder.path() / "agent-ed25519.dpapi";
};

TEST_F(ProtectedFiles, WrittenFileGrantsItsOwnerFullAccessOnlyAndInheritsNothing) {
  const Bytes key(32, 0x42);
  ASSERT_TRUE(write_protected_key(protection, target, key));
  EXPECT_EQ(files_in(folder.path()), std::vector<std::filesystem::path>{"agent-ed25519.dpapi"})
      << "the temporary sibling is left behind";

  auto stored = read_file_capped(target, kProtectedBlockLimit);
  ASSERT_TRUE(stored);
  auto opened = dpapi_transform(protection, *stored, false);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, key);

  // The list handed to the system, then the one the file holds.
  LocalBuffer given = platform::windows_desktop::descriptor_from_sddl(platform::windows_desktop::kOwnerOnlySddl);
  ASSERT_NE(given.get(), nullptr);
  expect_owner_only(describe(given.get()));
  const AccessList list = access_list_of(target);
  if (test::windows::under_wine() && list.sddl != L"D:P(A;;FA;;;OW)") {
    GTEST_SKIP() << "Wine keeps no access list on this file (it maps it to Unix permissions and reads back "
                 << platform::windows_desktop::narrow(list.sddl) << ")";
  }
  expect_owner_only(list);
}

TEST_F(ProtectedFiles, AFailedReplaceKeepsThePreviousFileWholeAndRemovesTheSibling) {
  const Bytes first(32, 0x01);
  ASSERT_TRUE(write_protected_key(protection, target, first));
  const std::string before = read_text(target);

  {
    OwnedHandle held = hold(target);
    ASSERT_TRUE(held);
    auto refused = write_protected_key(protection, target, Bytes(32, 0x02));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kDeviceKeyMessages.keep);
  }
  EXPECT_EQ(read_text(target), before);
  EXPECT_EQ(files_in(folder.path()), std::vector<std::filesystem::path>{"agent-ed25519.dpapi"});

  // The session's sentences for the same failure, then a write that goes through.
  {
    OwnedHandle held = hold(target);
    auto refused = write_protected_file(protection, target, bytes_of("{}"), kSessionMessages);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Connexion non enregistrée.");
  }
  ASSERT_TRUE(write_protected_key(protection, target, Bytes(32, 0x03)));
  auto opened = dpapi_transform(protection, *read_file_capped(target, kProtectedBlockLimit), false);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, Bytes(32, 0x03));
}

// The system's protection with one step made to fail, as a damaged profile or a file system
// without access lists would.
class FailingProtection final : public platform::DataProtection {
 public:
  enum class Fault { Restrict, Verify };
  explicit FailingProtection(Fault fault) : fault_(fault) {}
  Result<Bytes> protect(std::span<const std::uint8_t> clear) override { return real_.protect(clear); }
  Result<Bytes> unprotect(std::span<const std::uint8_t> sealed) override {
    auto opened = real_.unprotect(sealed);
    if (opened && fault_ == Fault::Verify) opened->front() ^= 0xFF;
    return opened;
  }
  Status restrict_to_owner(const std::filesystem::path& file) override {
    if (fault_ == Fault::Restrict) return fail("refused");
    return real_.restrict_to_owner(file);
  }

 private:
  Fault fault_;
  DpapiProtection real_;
};

TEST_F(ProtectedFiles, AFailingStepKeepsThePreviousFileAndLeavesNoSibling) {
  ASSERT_TRUE(write_protected_key(protection, target, Bytes(32, 0x07)));
  const std::string before = read_text(target);
  struct Case {
    FailingProtection::Fault fault;
    ProtectedMessages messages;
    std::string_view expected;
  };
  const Case cases[] = {
      {FailingProtection::Fault::Restrict, kDeviceKeyMessages, "Permissions de l’identité non protégées."},
      {FailingProtection::Fault::Restrict, kSessionMessages, "Permissions de la connexion non protégées."},
      {FailingProtection::Fault::Verify, kDeviceKeyMessages, "Vérification de la protection Windows échouée."},
      {FailingProtection::Fault::Verify, kSessionMessages, "Protection de la connexion indisponible."},
  };
  for (const auto& c : cases) {
    FailingProtection failing(c.fault);
    auto refused = write_protected_file(failing, target, Bytes(32, 0x08), c.messages);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.expected);
    EXPECT_EQ(read_text(target), before) << c.expected;
    EXPECT_EQ(files_in(folder.path()), std::vector<std::filesystem::path>{"agent-ed25519.dpapi"}) << c.expected;
  }
}

TEST_F(ProtectedFiles, KeyOfAnotherSizeAndTemporaryNameFollowTheRules) {
  EXPECT_EQ(write_protected_key(protection, target, Bytes(31, 1)).error(), kBlockInvalid);
  EXPECT_FALSE(std::filesystem::exists(target));
  auto sibling = protected_temporary_sibling(target);
  ASSERT_TRUE(sibling);
  const std::string name = sibling->filename().string();
  ASSERT_EQ(name.size(), std::string("agent-ed25519.tmp-").size() + 32) << name;
  EXPECT_TRUE(name.starts_with("agent-ed25519.tmp-")) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 18), std::string::npos) << name;
  EXPECT_EQ(name[18 + 12], '4') << name;
}

class AtomicWrites : public ::testing::Test {
 protected:
  TempFolder folder;
  std::filesystem::path target = folder.path() / "kadrel-preferences.json";
};

TEST_F(AtomicWrites, ReplaceTheTargetWholeOrLeaveItUntouched) {
  ASSERT_TRUE(write_state_bytes(target, "{\"version\":1}"));
  EXPECT_EQ(read_text(target), "{\"version\":1}");
  ASSERT_TRUE(write_state_bytes(target, "{\"version\":2}"));
  EXPECT_EQ(read_text(target), "{\"version\":2}");

  {
    OwnedHandle held = hold(target);
    ASSERT_TRUE(held);
    auto refused = write_state_bytes(target, "{\"version\":3}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kStateNotSaved);
    auto plain = write_file_atomic(target, as_bytes("torn"));
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().starts_with("cannot rename")) << plain.error();
  }
  EXPECT_EQ(read_text(target), "{\"version\":2}");
  // The random temporary of the plain write is gone; the pending sibling of the state write
  // holds the refused bytes until the next write replaces it.
  for (const auto& name : files_in(folder.path())) {
    EXPECT_EQ(name.string().find(".tmp-"), std::string::npos) << name;
  }

  EXPECT_EQ(write_state_bytes(target, std::string(kStateFileLimit + 1, ' ')).error(), kStateTooLarge);
  EXPECT_EQ(read_text(target), "{\"version\":2}");
}

TEST_F(AtomicWrites, CappedReadsTellMissingFromTooLargeAndRefuseWhatIsNotAFile) {
  write_text(target, std::string(100, 'x'));
  const std::wstring pipe_name = L"\\\\.\\pipe\\kadrel-read-test-" + std::to_wstring(::GetCurrentProcessId());
  OwnedHandle pipe(::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0,
                                      nullptr));
  ASSERT_TRUE(pipe);
  struct Case {
    std::filesystem::path path;
    std::size_t limit;
    std::optional<ReadError> error;
  };
  const Case cases[] = {
      {target, 100, std::nullopt},
      {target, 99, ReadError::TooLarge},
      {folder.path() / "absent.json", 100, ReadError::Missing},
      {folder.path() / "no-folder" / "absent.json", 100, ReadError::Missing},
      // What is not a regular file is refused at once: a folder, and a pipe that would wait
      // for a writer for ever.
      {folder.path(), 100, ReadError::Failed},
      {pipe_name, 100, ReadError::Failed},
  };
  for (const auto& c : cases) {
    auto read = read_file_capped(c.path, c.limit);
    if (!c.error) {
      ASSERT_TRUE(read) << c.path;
      EXPECT_EQ(read->size(), 100U);
    } else {
      ASSERT_FALSE(read) << c.path;
      EXPECT_EQ(read.error().kind, *c.error) << c.path;
    }
  }
}

TEST(RandomSource, FillsBuffersWithFreshBytes) {
  auto a = random_bytes(64);
  auto b = random_bytes(64);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, Bytes(64, 0));
  EXPECT_TRUE(random_bytes(0));
}

}  // namespace
}  // namespace kadrel
