#pragma once
// Data protection for the current Windows user (DPAPI, never prompting) and the owner-only
// access list of protected files.
#include <filesystem>
#include <string>

#include "base/win32.hpp"
#include "platform/facilities.hpp"

namespace kadrel::platform::windows_desktop {

// The owner-only access list of protected files (base/win32.hpp).
using win32::kOwnerOnlySddl;

class DpapiProtection final : public DataProtection {
 public:
  Result<Bytes> protect(std::span<const std::uint8_t> clear) override;
  Result<Bytes> unprotect(std::span<const std::uint8_t> protected_bytes) override;
  // Sets the owner-only access list on an existing file.
  Status restrict_to_owner(const std::filesystem::path& file) override;
};

}  // namespace kadrel::platform::windows_desktop
