// The Windows part of a protected write: the sibling is created new with the owner-only access
// list already on it, so the sealed bytes are never readable by anyone else, then flushed and
// moved over the target.
#include "platform/protected_file.hpp"

#include <windows.h>

#include "base/win32.hpp"
#include "platform/facilities.hpp"

namespace kadrel {

using win32::descriptor_from_sddl;
using win32::kOwnerOnlySddl;
using win32::LocalBuffer;
using win32::OwnedHandle;

namespace {

// Deletes a file of ours, read-only or not; a failure is ignored.
void remove_sibling(const std::filesystem::path& file) {
  const std::wstring name = file.wstring();
  if (::DeleteFileW(name.c_str())) return;
  ::SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(name.c_str());
}

}  // namespace

Status store_sealed_sibling(platform::DataProtection& protection, const std::filesystem::path& sibling,
                            const std::filesystem::path& target, std::span<const std::uint8_t> sealed,
                            const ProtectedMessages& messages) {
  LocalBuffer descriptor = descriptor_from_sddl(kOwnerOnlySddl);
  if (descriptor.get() == nullptr) return fail(std::string(messages.permissions));
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  const std::wstring name = sibling.wstring();
  {
    // Created new under a fresh random name: never through a file or link planted beforehand.
    OwnedHandle file(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return fail(std::string(messages.write));
    std::size_t done = 0;
    while (done < sealed.size()) {
      DWORD wrote = 0;
      if (!::WriteFile(file.get(), sealed.data() + done, static_cast<DWORD>(sealed.size() - done), &wrote, nullptr) ||
          wrote == 0) {
        return fail(std::string(messages.write));
      }
      done += wrote;
    }
    if (!::FlushFileBuffers(file.get())) return fail(std::string(messages.write));
  }

  if (!restrict_file_to_owner(protection, sibling)) {
    remove_sibling(sibling);
    return fail(std::string(messages.permissions));
  }
  const std::wstring destination = target.wstring();
  if (!::MoveFileExW(name.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    remove_sibling(sibling);
    return fail(std::string(messages.keep));
  }
  return ok();
}

}  // namespace kadrel
