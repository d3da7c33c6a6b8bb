#pragma once
// Data protection for the current Windows user (DPAPI, never prompting) and the owner-only
// access list of protected files.
#include <filesystem>
#include <string>

#include "platform/facilities.hpp"

namespace kadrel::platform::windows_desktop {

// A protected DACL with one entry: full file access for the OWNER RIGHTS principal.
inline constexpr const wchar_t* kOwnerOnlySddl = L"D:P(A;;FA;;;OW)";

class DpapiProtection final : public DataProtection {
 public:
  Result<Bytes> protect(std::span<const std::uint8_t> clear) override;
  Result<Bytes> unprotect(std::span<const std::uint8_t> protected_bytes) override;
  // Sets the owner-only access list on an existing file.
  Status restrict_to_owner(const std::filesystem::path& file) override;
};

}  // namespace kadrel::platform::windows_desktop
