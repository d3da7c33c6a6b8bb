// The protected files of base/protected_file.hpp on Windows: the temporary sibling is created
// new with the owner-only access list already on it, so the sealed bytes are never readable by
// anyone else, then flushed and moved over the target.
#include "platform/protected_file.hpp"

#include <windows.h>

#include <algorithm>

#include "base/crypto.hpp"
#include "platform/facilities.hpp"
#include "platform/windows/data_protection.hpp"
#include "platform/windows/wide.hpp"

namespace kadrel {

using platform::windows_desktop::descriptor_from_sddl;
using platform::windows_desktop::kOwnerOnlySddl;
using platform::windows_desktop::LocalBuffer;
using platform::windows_desktop::OwnedHandle;

namespace {

// Deletes a file of ours, read-only or not; a failure is ignored.
void remove_sibling(const std::filesystem::path& file) {
  const std::wstring name = file.wstring();
  if (::DeleteFileW(name.c_str())) return;
  ::SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(name.c_str());
}

}  // namespace

Result<Bytes> dpapi_transform(platform::DataProtection& protection, std::span<const std::uint8_t> block,
                              bool protect) {
  if (block.empty() || block.size() > kProtectedBlockLimit) return fail(kBlockInvalid);
  Result<Bytes> out = protect ? protection.protect(block) : protection.unprotect(block);
  if (!out) return fail(kProtectionUnavailable);
  if (out->empty() || out->size() > kProtectedBlockLimit) {
    if (!protect) wipe(*out);
    return fail(kProtectedBlockInvalid);
  }
  return out;
}

Status restrict_file_to_owner(platform::DataProtection& protection, const std::filesystem::path& file) {
  if (!protection.restrict_to_owner(file)) return fail(kOwnerRightsNotSet);
  return ok();
}

Result<std::filesystem::path> protected_temporary_sibling(const std::filesystem::path& target) {
  auto id = uuid_v4_compact();
  if (!id) return fail(id.error());
  std::filesystem::path sibling = target;
  sibling.replace_extension("tmp-" + *id);
  return sibling;
}

Status write_protected_file(platform::DataProtection& protection, const std::filesystem::path& target,
                            std::span<const std::uint8_t> content, const ProtectedMessages& messages) {
  auto sealed = dpapi_transform(protection, content, true);
  if (!sealed) return fail(sealed.error());
  {
    auto opened = dpapi_transform(protection, *sealed, false);
    if (!opened) return fail(opened.error());
    const bool same = opened->size() == content.size() &&
                      std::equal(opened->begin(), opened->end(), content.begin());
    wipe(*opened);
    if (!same) return fail(std::string(messages.verification));
  }
  // No random bytes are drawn before the verification passed.
  auto temporary = protected_temporary_sibling(target);
  if (!temporary) return fail(std::string(messages.write));

  LocalBuffer descriptor = descriptor_from_sddl(kOwnerOnlySddl);
  if (descriptor.get() == nullptr) return fail(std::string(messages.permissions));
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  const std::wstring name = temporary->wstring();
  {
    // Created new under a fresh random name: never through a file or link planted beforehand.
    OwnedHandle file(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return fail(std::string(messages.write));
    std::size_t done = 0;
    while (done < sealed->size()) {
      DWORD wrote = 0;
      if (!::WriteFile(file.get(), sealed->data() + done, static_cast<DWORD>(sealed->size() - done), &wrote, nullptr) ||
          wrote == 0) {
        return fail(std::string(messages.write));
      }
      done += wrote;
    }
    if (!::FlushFileBuffers(file.get())) return fail(std::string(messages.write));
  }

  if (!restrict_file_to_owner(protection, *temporary)) {
    remove_sibling(*temporary);
    return fail(std::string(messages.permissions));
  }
  const std::wstring destination = target.wstring();
  if (!::MoveFileExW(name.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    remove_sibling(*temporary);
    return fail(std::string(messages.keep));
  }
  return ok();
}

Status write_protected_key(platform::DataProtection& protection, const std::filesystem::path& target,
                           std::span<const std::uint8_t> key32) {
  if (key32.size() != 32) return fail(kBlockInvalid);
  return write_protected_file(protection, target, key32, kDeviceKeyMessages);
}

}  // namespace kadrel
