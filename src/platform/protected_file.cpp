#include "platform/protected_file.hpp"

#include <algorithm>
#include <cstdio>

#include "base/crypto.hpp"
#include "platform/facilities.hpp"

namespace kadrel {

Result<Bytes> dpapi_transform(platform::DataProtection& protection, std::span<const std::uint8_t> block,
                              bool protect) {
  if (block.empty() || block.size() > kProtectedBlockLimit) return fail(kBlockInvalid);
  Result<Bytes> out = protect ? protection.protect(block) : protection.unprotect(block);
  if (!out) {
    // A key file that cannot be used is named, so that the user can mend it.
    if (out.error().starts_with(kProtectionKeyRefused)) {
      return fail(std::string(kProtectionUnavailable) + " " + out.error());
    }
    return fail(kProtectionUnavailable);
  }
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

  return store_sealed_sibling(protection, *temporary, target, *sealed, messages);
}

Status write_protected_key(platform::DataProtection& protection, const std::filesystem::path& target,
                           std::span<const std::uint8_t> key32) {
  if (key32.size() != 32) return fail(kBlockInvalid);
  return write_protected_file(protection, target, key32, kDeviceKeyMessages);
}

}  // namespace kadrel
