#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/system.hpp"

namespace kadrel::testing {

void set_variable(const std::string& name, const char* value) {
  // An empty value removes the variable.
  ::_putenv_s(name.c_str(), value != nullptr ? value : "");
}

std::optional<std::filesystem::perms> posix_mode(const std::filesystem::path&) { return std::nullopt; }

bool trust_in_user_store(const std::string& pem_file) {
  std::ifstream in(pem_file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  DWORD size = 0;
  if (pem.empty() || !::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                             nullptr, &size, nullptr, nullptr)) {
    return false;
  }
  std::vector<BYTE> der(size);
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &size, nullptr, nullptr)) {
    return false;
  }
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (store == nullptr) return false;
  const BOOL added = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  ::CertCloseStore(store, 0);
  return added != FALSE;
}

bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

namespace {

// Where the system keeps the user's proxy settings: one binary record, as the settings page
// writes it (a version, a counter, flags, then texts each after its length).
constexpr const wchar_t* kConnections = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr const wchar_t* kSettings = L"DefaultConnectionSettings";

void append_word(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void append_text(std::string& out, const std::string& text) {
  append_word(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

bool write_settings(const std::optional<std::string>& record) {
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  LSTATUS status = record ? ::RegSetValueExW(key, kSettings, 0, REG_BINARY,
                                             reinterpret_cast<const BYTE*>(record->data()),
                                             static_cast<DWORD>(record->size()))
                          : ::RegDeleteValueW(key, kSettings);
  ::RegCloseKey(key);
  return status == ERROR_SUCCESS || (!record && status == ERROR_FILE_NOT_FOUND);
}

}  // namespace

ScopedUserProxy::ScopedUserProxy(const std::string& proxy) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kConnections, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD size = 0;
    if (::RegQueryValueExW(key, kSettings, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      std::string old(size, '\0');
      if (::RegQueryValueExW(key, kSettings, nullptr, nullptr, reinterpret_cast<BYTE*>(old.data()), &size) ==
          ERROR_SUCCESS) {
        before_ = old.substr(0, size);
      }
    }
    ::RegCloseKey(key);
  }
  constexpr std::uint32_t kVersion = 0x46;
  constexpr std::uint32_t kDirect = 0x1;
  constexpr std::uint32_t kProxy = 0x2;
  std::string record;
  append_word(record, kVersion);
  append_word(record, 1);
  append_word(record, kDirect | kProxy);
  append_text(record, proxy);
  append_text(record, "<-loopback>");  // loopback addresses through the proxy too
  append_text(record, "");             // no configuration script
  record.append(32, '\0');
  write_settings(record);
}

ScopedUserProxy::~ScopedUserProxy() { write_settings(before_); }

}  // namespace kadrel::testing
