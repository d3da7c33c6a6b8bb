// The user's own logon for a proxy's tunnel, through SSPI (base/proxy_login.hpp): the credentials
// of the current user's logon session for the package the proxy chose, and the security context
// of one logon at a time.
#define SECURITY_WIN32
#include <windows.h>
#include <security.h>
#include <sspi.h>

#include <mutex>
#include <utility>

#include "base/proxy_login.hpp"
#include "base/win32.hpp"

namespace kadrel::http::detail {

namespace {

class SspiLogon final : public Logon {
 public:
  SspiLogon() = default;
  SspiLogon(const SspiLogon&) = delete;
  SspiLogon& operator=(const SspiLogon&) = delete;
  ~SspiLogon() override {
    drop_context();
    drop_credentials();
  }

  bool take(std::string_view scheme) override {
    drop_context();
    drop_credentials();
    std::wstring package = win32::widen(std::string(scheme));
    if (::AcquireCredentialsHandleW(nullptr, package.data(), SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr, nullptr,
                                    &credentials_, nullptr) != SEC_E_OK) {
      return false;
    }
    has_credentials_ = true;
    return true;
  }

  std::optional<Bytes> next(std::span<const std::uint8_t> challenge, const std::string& target) override {
    if (!has_credentials_) return std::nullopt;
    if (challenge.empty()) drop_context();
    if (!challenge.empty() && !has_context_) return std::nullopt;
    std::wstring service = win32::widen(target);
    SecBuffer in_buffer{static_cast<unsigned long>(challenge.size()), SECBUFFER_TOKEN,
                        const_cast<std::uint8_t*>(challenge.data())};
    SecBufferDesc in{SECBUFFER_VERSION, 1, &in_buffer};
    SecBuffer out_buffer{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out{SECBUFFER_VERSION, 1, &out_buffer};
    unsigned long granted = 0;
    const SECURITY_STATUS status = ::InitializeSecurityContextW(
        &credentials_, has_context_ ? &context_ : nullptr, service.data(), ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_CONNECTION,
        0, SECURITY_NATIVE_DREP, challenge.empty() ? nullptr : &in, 0, &context_, &out, &granted, nullptr);
    const bool made = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED;
    if (made) has_context_ = true;
    std::optional<Bytes> token;
    if (made && out_buffer.pvBuffer != nullptr && out_buffer.cbBuffer > 0) {
      const auto* bytes = static_cast<const std::uint8_t*>(out_buffer.pvBuffer);
      token = Bytes(bytes, bytes + out_buffer.cbBuffer);
    }
    if (out_buffer.pvBuffer != nullptr) {
      ::SecureZeroMemory(out_buffer.pvBuffer, out_buffer.cbBuffer);
      ::FreeContextBuffer(out_buffer.pvBuffer);
    }
    return token;
  }

 private:
  void drop_context() {
    if (has_context_) ::DeleteSecurityContext(&context_);
    has_context_ = false;
  }
  void drop_credentials() {
    if (has_credentials_) ::FreeCredentialsHandle(&credentials_);
    has_credentials_ = false;
  }

  CredHandle credentials_{};
  CtxtHandle context_{};
  bool has_credentials_ = false;
  bool has_context_ = false;
};

std::mutex maker_mutex;
std::function<std::unique_ptr<Logon>()> replaced_maker;

}  // namespace

std::unique_ptr<Logon> tunnel_logon() {
  std::lock_guard<std::mutex> held(maker_mutex);
  if (replaced_maker) return replaced_maker();
  return std::make_unique<SspiLogon>();
}

void replace_logon(std::function<std::unique_ptr<Logon>()> maker) {
  std::lock_guard<std::mutex> held(maker_mutex);
  replaced_maker = std::move(maker);
}

}  // namespace kadrel::http::detail
