#pragma once
// The Windows tests' side of the local HTTPS server (support/https_server.py, started and
// stopped by CTest around them): its ports, its two test CAs put in the current user's root
// store of the Wine prefix, and its counters read over the client under test.
#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kadrel::testing {

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class LocalHttps {
 public:
  explicit LocalHttps(std::string folder) : folder_(std::move(folder)) {
    std::ifstream ports(folder_ + "/ports");
    ports >> trusted_ >> other_ >> silent_;
    ready_ = ports && trusted_ != 0 && add_root(folder_ + "/ca.pem") && add_root(folder_ + "/other-ca.pem");
  }

  bool ready() const { return ready_; }
  std::string ca_file() const { return folder_ + "/ca.pem"; }
  std::string other_ca_file() const { return folder_ + "/other-ca.pem"; }
  // Served under ca.pem.
  std::string origin() const { return "https://localhost:" + std::to_string(trusted_); }
  // Served under other-ca.pem; the system store trusts both CAs.
  std::string other_origin() const { return "https://localhost:" + std::to_string(other_); }
  // A listener that never accepts.
  std::string silent_origin() const { return "https://localhost:" + std::to_string(silent_); }

  // Polls one of the server's counters (`read` gets it, a GET of origin()/<name>) until it
  // reaches `at_least`, for at most `limit`; the server tells no client when it counted.
  static bool wait_until(const std::function<std::optional<long>()>& read, long at_least,
                         std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto ends = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < ends) {
      if (const auto value = read(); value && *value >= at_least) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  static bool add_root(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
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

  std::string folder_;
  int trusted_ = 0;
  int other_ = 0;
  int silent_ = 0;
  bool ready_ = false;
};

}  // namespace kadrel::testing
