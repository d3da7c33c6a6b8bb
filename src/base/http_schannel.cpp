// The HTTPS exchange on Windows (base/http_exchange.hpp): a TLS connection of the program's own,
// on Winsock and the system's TLS (Schannel, through SSPI), through the proxy the current user's
// settings name (a CONNECT tunnel). The server's chain and name are checked against the
// exchange's own roots as soon as the handshake ends, before a byte of the request is written;
// the reply is read from its bytes by the shared reader (base/http_reply.hpp). The client built
// on it is in http.cpp.
//
// Every wait is for the socket's next event, the cancellation's event or the wait's limit:
// until the TLS handshake ends, the connect limit; then the stall limit since the last byte that
// moved either way; never past the deadline. Every read and write looks at them first
// (Limits::check), so bytes that are always there to read hold nothing past them. A name lookup
// runs on the system's own threads (an asynchronous GetAddrInfoExW); one given up on is kept
// until it ends. The user's proxy script is waited for the same way (system_proxy_windows.cpp).
#define SECURITY_WIN32
// SCH_CREDENTIALS, the credentials that can enable TLS 1.3 (with UNICODE_STRING from subauth.h).
#define SCHANNEL_USE_BLACKLISTS
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <subauth.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <expected>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/http.hpp"
#include "base/http_exchange.hpp"
#include "base/http_parts.hpp"
#include "base/http_reply.hpp"
#include "base/proxy_login.hpp"
#include "base/system_proxy.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "base/win32.hpp"

// Exported by the system's ws2_32.dll (Windows 8 on) but not declared by mingw-w64's headers.
extern "C" {
INT WSAAPI GetAddrInfoExCancel(LPHANDLE handle);
INT WSAAPI GetAddrInfoExOverlappedResult(LPOVERLAPPED overlapped);
}

namespace kadrel::http {

void wake_transfer(void* waiter) { ::SetEvent(static_cast<HANDLE>(waiter)); }

bool transport_ready() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

namespace {

using Clock = std::chrono::steady_clock;
using win32::OwnedHandle;
using win32::widen;

// The SSL policy's flags that leave the root, and the name, to the caller (winhttp.h's and
// wininet.h's values).
constexpr DWORD kIgnoreUnknownCa = 0x00000100;
constexpr DWORD kIgnoreWrongName = 0x00001000;
constexpr const char* kConnectionLost = "connection lost";
constexpr std::size_t kReceivePiece = 65'536;
// What is read of a proxy's refusal of the tunnel before it is given up.
constexpr std::size_t kProxyBodyLimit = 65'536;

struct Failure {
  std::string cause;
  Fault fault = Fault::Other;
};

template <class T = void>
using Step = std::expected<T, Failure>;

std::unexpected<Failure> failure(std::string cause, Fault fault = Fault::Other) {
  return std::unexpected(Failure{std::move(cause), fault});
}

// The limits of one exchange's waits, and the cancellation's event.
struct Limits {
  Clock::time_point deadline;
  Clock::time_point connect_by;
  std::chrono::milliseconds stall;
  HANDLE wake = nullptr;
  bool connected = false;  // the TLS handshake ended
  Clock::time_point last_progress = Clock::now();

  Clock::time_point next() const {
    return std::min(deadline, connected ? last_progress + stall : connect_by);
  }
  Failure past() const {
    if (Clock::now() >= deadline) return {detail::kPastTimeLimit, Fault::TimedOut};
    return {connected ? detail::kStalled : detail::kConnectTimedOut, Fault::TimedOut};
  }
  void progressed() { last_progress = Clock::now(); }
  // The limits and the cancellation, looked at without waiting: a peer whose bytes never stop
  // coming, or a reader slower than they come, finds no socket to wait for.
  Step<> check() const {
    if (Clock::now() >= next()) return std::unexpected(past());
    if (::WaitForSingleObject(wake, 0) == WAIT_OBJECT_0) return failure(detail::kCancelled, Fault::Cancelled);
    return {};
  }
};

// Waits for `event`, the cancellation or the next limit. Every step of an exchange, its reading
// and writing included, looks at them too (Limits::check), whether it waits or not.
Step<> wait_for(HANDLE event, const Limits& limits) {
  const HANDLE events[] = {event, limits.wake};
  for (;;) {
    // Rounded up, so that a wait never ends before its limit is reached.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limits.next() - Clock::now()).count();
    if (left <= 0) return std::unexpected(limits.past());
    const DWORD woken = ::WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(std::min<long long>(left, 60'000)));
    if (woken == WAIT_OBJECT_0) return {};
    if (woken == WAIT_OBJECT_0 + 1) return failure(detail::kCancelled, Fault::Cancelled);
    if (woken == WAIT_FAILED) return failure("transport unavailable");
  }
}

// The addresses of a host, looked up by the system's own threads.
class Addresses {
 public:
  static Step<Addresses> look_up(const std::wstring& host, std::uint16_t port, const Limits& limits);
  Addresses(Addresses&&) = default;
  Addresses& operator=(Addresses&&) = default;
  const ADDRINFOEXW* first() const { return lookup_->result; }

 private:
  // Kept until the system ends the lookup, by the exchange or, once given up on, by the list of
  // those given up on.
  struct Lookup {
    OVERLAPPED overlapped{};
    OwnedHandle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    ADDRINFOEXW* result = nullptr;
    HANDLE cancel = nullptr;
    ~Lookup() {
      if (result != nullptr) ::FreeAddrInfoExW(result);
    }
    bool ended() const { return ::WaitForSingleObject(done.get(), 0) == WAIT_OBJECT_0; }
  };
  explicit Addresses(std::unique_ptr<Lookup> lookup) : lookup_(std::move(lookup)) {}
  static void give_up(std::unique_ptr<Lookup> lookup);
  std::unique_ptr<Lookup> lookup_;
};

void Addresses::give_up(std::unique_ptr<Lookup> lookup) {
  // Never destroyed: a lookup may end while the program's static objects are being destroyed at
  // its exit, and then writes into its own.
  static auto& mutex = *new std::mutex;
  static auto& pending = *new std::vector<std::unique_ptr<Lookup>>;
  if (lookup->cancel != nullptr) ::GetAddrInfoExCancel(&lookup->cancel);
  std::lock_guard<std::mutex> held(mutex);
  std::erase_if(pending, [](const std::unique_ptr<Lookup>& old) { return old->ended(); });
  if (!lookup->ended()) pending.push_back(std::move(lookup));
}

Step<Addresses> Addresses::look_up(const std::wstring& host, std::uint16_t port, const Limits& limits) {
  auto lookup = std::make_unique<Lookup>();
  if (!lookup->done) return failure("transport unavailable");
  lookup->overlapped.hEvent = lookup->done.get();
  ADDRINFOEXW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::wstring service = std::to_wstring(port);
  const INT started = ::GetAddrInfoExW(host.c_str(), service.c_str(), NS_DNS, nullptr, &hints, &lookup->result,
                                       nullptr, &lookup->overlapped, nullptr, &lookup->cancel);
  if (started != WSA_IO_PENDING && started != NO_ERROR) {
    // A system that cannot look up asynchronously looks up here, bounded by its own resolver.
    if (started == WSAEINVAL || started == WSAEOPNOTSUPP || started == ERROR_CALL_NOT_IMPLEMENTED) {
      lookup->overlapped = {};
      if (::GetAddrInfoExW(host.c_str(), service.c_str(), NS_DNS, nullptr, &hints, &lookup->result, nullptr,
                           nullptr, nullptr, nullptr) == NO_ERROR &&
          lookup->result != nullptr) {
        return Addresses(std::move(lookup));
      }
    }
    return failure("host not found");
  }
  if (started == WSA_IO_PENDING) {
    if (auto waited = wait_for(lookup->done.get(), limits); !waited) {
      give_up(std::move(lookup));
      return std::unexpected(waited.error());
    }
    if (::GetAddrInfoExOverlappedResult(&lookup->overlapped) != NO_ERROR) return failure("host not found");
  }
  if (lookup->result == nullptr) return failure("host not found");
  return Addresses(std::move(lookup));
}

// One TCP connection, its events selected into an event object of its own.
class Socket {
 public:
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  Step<> connect(const Addresses& addresses, Limits& limits) {
    Failure last{"connection refused"};
    // (mingw-w64 declares the next entry's pointer with another struct's name.)
    for (const ADDRINFOEXW* address = addresses.first(); address != nullptr;
         address = reinterpret_cast<const ADDRINFOEXW*>(address->ai_next)) {
      close();
      socket_ = ::WSASocketW(address->ai_family, address->ai_socktype, address->ai_protocol, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
      event_ = ::WSACreateEvent();
      if (socket_ == INVALID_SOCKET || event_ == WSA_INVALID_EVENT ||
          ::WSAEventSelect(socket_, event_, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
        return failure("transport unavailable");
      }
      if (::connect(socket_, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0) return {};
      if (::WSAGetLastError() != WSAEWOULDBLOCK) continue;
      for (;;) {
        if (auto waited = wait_for(event_, limits); !waited) return std::unexpected(waited.error());
        WSANETWORKEVENTS events{};
        if (::WSAEnumNetworkEvents(socket_, event_, &events) != 0) break;
        if ((events.lNetworkEvents & FD_CONNECT) == 0) continue;
        if (events.iErrorCode[FD_CONNECT_BIT] == 0) return {};
        last = {events.iErrorCode[FD_CONNECT_BIT] == WSAETIMEDOUT ? detail::kConnectTimedOut : "connection refused",
                events.iErrorCode[FD_CONNECT_BIT] == WSAETIMEDOUT ? Fault::TimedOut : Fault::Other};
        break;
      }
    }
    close();
    return std::unexpected(last);
  }

  Step<> send_all(const char* data, std::size_t size, Limits& limits) {
    while (size > 0) {
      if (auto held = limits.check(); !held) return held;
      const int sent = ::send(socket_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
      if (sent > 0) {
        data += sent;
        size -= static_cast<std::size_t>(sent);
        limits.progressed();
        continue;
      }
      if (::WSAGetLastError() != WSAEWOULDBLOCK) return failure(kConnectionLost);
      if (auto waited = wait(limits); !waited) return waited;
    }
    return {};
  }

  // The bytes received (some), or none at the connection's end; a connection reset is a failure.
  Step<std::size_t> receive(char* data, std::size_t room, Limits& limits) {
    for (;;) {
      if (auto held = limits.check(); !held) return std::unexpected(held.error());
      const int got = ::recv(socket_, data, static_cast<int>(std::min<std::size_t>(room, 1 << 20)), 0);
      if (got > 0) {
        limits.progressed();
        return static_cast<std::size_t>(got);
      }
      if (got == 0) return 0;
      if (::WSAGetLastError() != WSAEWOULDBLOCK) return failure(kConnectionLost);
      if (auto waited = wait(limits); !waited) return std::unexpected(waited.error());
    }
  }

 private:
  Step<> wait(const Limits& limits) {
    if (auto waited = wait_for(event_, limits); !waited) return waited;
    WSANETWORKEVENTS events{};
    ::WSAEnumNetworkEvents(socket_, event_, &events);  // resets the event
    return {};
  }

  void close() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    if (event_ != WSA_INVALID_EVENT) ::WSACloseEvent(event_);
    socket_ = INVALID_SOCKET;
    event_ = WSA_INVALID_EVENT;
  }

  SOCKET socket_ = INVALID_SOCKET;
  WSAEVENT event_ = WSA_INVALID_EVENT;
};

// The roots an exchange trusts, in a store of their own.
class RootStore {
 public:
  // Every certificate of `pem`; nothing when there is none or one does not decode.
  static std::optional<RootStore> from_pem(std::string_view pem) {
    RootStore roots;
    if (roots.store_ == nullptr) return std::nullopt;
    const auto blocks = detail::pem_certificates(pem);
    if (blocks.empty()) return std::nullopt;
    for (const std::string_view block : blocks) {
      DWORD size = 0;
      if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr)) {
        return std::nullopt;
      }
      std::vector<BYTE> der(size);
      if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                  der.data(), &size, nullptr, nullptr) ||
          !::CertAddEncodedCertificateToStore(roots.store_, X509_ASN_ENCODING, der.data(), size,
                                              CERT_STORE_ADD_USE_EXISTING, nullptr)) {
        return std::nullopt;
      }
    }
    return roots;
  }

  RootStore(RootStore&& other) noexcept : store_(std::exchange(other.store_, nullptr)) {}
  RootStore& operator=(RootStore&& other) noexcept {
    std::swap(store_, other.store_);
    return *this;
  }
  ~RootStore() {
    if (store_ != nullptr) ::CertCloseStore(store_, 0);
  }

  HCERTSTORE get() const { return store_; }
  // Whether `cert` is one of the roots, byte for byte (a certificate that only shares a root's
  // issuer, serial number or key identifier is not).
  bool holds(PCCERT_CONTEXT cert) const {
    for (PCCERT_CONTEXT root = ::CertEnumCertificatesInStore(store_, nullptr); root != nullptr;
         root = ::CertEnumCertificatesInStore(store_, root)) {
      if (root->cbCertEncoded == cert->cbCertEncoded &&
          std::memcmp(root->pbCertEncoded, cert->pbCertEncoded, cert->cbCertEncoded) == 0) {
        ::CertFreeCertificateContext(root);
        return true;
      }
    }
    return false;
  }

 private:
  RootStore() : store_(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr)) {}
  HCERTSTORE store_;
};

// The roots of an exchange: the CA file's certificates, else those of its PEM text, else the
// built-in set of public roots.
std::optional<RootStore> roots_of(const Exchange& request) {
  if (request.ca_file) {
    std::ifstream in(*request.ca_file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return RootStore::from_pem(text.str());
  }
  return RootStore::from_pem(request.roots ? std::string_view(*request.roots) : built_in_roots());
}

enum class Verdict { Trusted, Untrusted, WrongName, Expired, WeakKey };

const char* cause_of(Verdict verdict) {
  switch (verdict) {
    case Verdict::Trusted: break;
    case Verdict::WrongName: return kWrongName;
    case Verdict::Expired: return kExpired;
    case Verdict::WeakKey: return kWeakKey;
    case Verdict::Untrusted: break;
  }
  return kUntrusted;
}

// The bytes of `host` when it is an IP literal (4 or 16), else none.
std::optional<std::vector<BYTE>> ip_literal(const std::wstring& host) {
  std::vector<BYTE> address(16);
  if (::InetPtonW(AF_INET, host.c_str(), address.data()) == 1) {
    address.resize(4);
    return address;
  }
  if (::InetPtonW(AF_INET6, host.c_str(), address.data()) == 1) return address;
  return std::nullopt;
}

// Whether the leaf `cert`'s subject alternative names hold the IP address `address`; none when
// it has no such extension (the name is then left to the common name, as libcurl does).
std::optional<bool> names_address(PCCERT_CONTEXT cert, const std::vector<BYTE>& address) {
  const CERT_EXTENSION* extension =
      ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  if (extension == nullptr) return std::nullopt;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                             extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == address.size() &&
            std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0;
  }
  ::LocalFree(names);
  return found;
}

// Whether an RSA key of the chain has fewer than 2048 bits.
bool holds_weak_key(const CERT_SIMPLE_CHAIN& chain) {
  for (DWORD i = 0; i < chain.cElement; ++i) {
    const CERT_INFO* info = chain.rgpElement[i]->pCertContext->pCertInfo;
    if (std::strcmp(info->SubjectPublicKeyInfo.Algorithm.pszObjId, szOID_RSA_RSA) == 0 &&
        ::CertGetPublicKeyLength(X509_ASN_ENCODING, const_cast<CERT_PUBLIC_KEY_INFO*>(&info->SubjectPublicKeyInfo)) <
            2048) {
      return true;
    }
  }
  return false;
}

// The verdict on a chain the engine built: it must end in one of `roots` (that certificate, byte
// for byte), each certificate signed by the next, with no flag but, where the engine is not
// the roots' own (`tolerated`), its root not being the system's; then the time, the keys and the
// name, the last by the system's SSL policy or, for an IP literal, by the leaf's iPAddress names.
Verdict judge_chain(const CERT_CHAIN_CONTEXT& chain, const RootStore& roots, const std::wstring& host,
                    DWORD tolerated) {
  if (chain.cChain != 1 || chain.rgpChain[0]->cElement == 0) return Verdict::Untrusted;
  const CERT_SIMPLE_CHAIN& simple = *chain.rgpChain[0];
  if (!roots.holds(simple.rgpElement[simple.cElement - 1]->pCertContext)) return Verdict::Untrusted;
  for (DWORD i = 0; i + 1 < simple.cElement; ++i) {
    if (!::CryptVerifyCertificateSignatureEx(
            0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
            const_cast<CERT_CONTEXT*>(simple.rgpElement[i]->pCertContext), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
            const_cast<CERT_CONTEXT*>(simple.rgpElement[i + 1]->pCertContext), 0, nullptr)) {
      return Verdict::Untrusted;
    }
  }
  constexpr DWORD kTime = CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_TIME_NESTED;
  const DWORD errors = chain.TrustStatus.dwErrorStatus & ~tolerated;
  if ((errors & ~kTime) != 0) return Verdict::Untrusted;
  if (errors != 0) return Verdict::Expired;
  if (holds_weak_key(simple)) return Verdict::WeakKey;

  const auto address = ip_literal(host);
  std::optional<bool> named;
  if (address) named = names_address(simple.rgpElement[0]->pCertContext, *address);
  if (named && !*named) return Verdict::WrongName;
  // The root is ours, checked above: the system's policy judges the rest, the name above all
  // (an IP literal's already, when the leaf has alternative names).
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = kIgnoreUnknownCa | (named ? kIgnoreWrongName : 0);
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, &chain, &policy, &status)) return Verdict::Untrusted;
  switch (status.dwError) {
    case 0: return Verdict::Trusted;
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return Verdict::WrongName;
    case static_cast<DWORD>(CERT_E_EXPIRED): return Verdict::Expired;
    default: return Verdict::Untrusted;
  }
}

// Whether the chain of the server's certificate `cert` (with the certificates the server sent
// beside it) is sound for a server, ends in a root of `roots`, verified against `roots` alone,
// and names `host`. The chain is built by an engine whose only roots they are, or, where the
// system refuses such an engine (Wine), by the system's engine given them; either way its last
// certificate must be one of them (judge_chain), so that neither a root the server sent nor one
// of the user's or the machine's stores ends it. Nothing is fetched from the network.
Verdict verify_server(PCCERT_CONTEXT cert, const RootStore& roots, const std::wstring& host) {
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = sizeof config;
  config.hExclusiveRoot = roots.get();
  HCERTCHAINENGINE engine = nullptr;
  const bool exclusive = ::CertCreateCertificateChainEngine(&config, &engine) != FALSE;
  HCERTSTORE others = cert->hCertStore;
  HCERTSTORE collection = nullptr;
  if (!exclusive) {
    collection = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (collection == nullptr) return Verdict::Untrusted;
    ::CertAddStoreToCollection(collection, cert->hCertStore, 0, 0);
    ::CertAddStoreToCollection(collection, roots.get(), 0, 0);
    others = collection;
  }
  LPSTR server_use = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &server_use;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  Verdict verdict = Verdict::Untrusted;
  if (::CertGetCertificateChain(exclusive ? engine : nullptr, cert, nullptr, others, &para,
                                CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, &chain)) {
    verdict = judge_chain(*chain, roots, host, exclusive ? 0 : static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT));
    ::CertFreeCertificateChain(chain);
  }
  if (collection != nullptr) ::CertCloseStore(collection, 0);
  if (engine != nullptr) ::CertFreeCertificateChainEngine(engine);
  return verdict;
}

// A TLS session over a socket, through Schannel: TLS 1.2, and 1.3 where the system's Schannel
// has it. The server's certificate is not judged by Schannel (manual validation) but by the
// session against the exchange's own roots, once the handshake ends and again after each
// renegotiation that shows another certificate.
class Tls {
 public:
  Tls() = default;
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;
  ~Tls() {
    if (judged_ != nullptr) ::CertFreeCertificateContext(judged_);
    if (has_context_) ::DeleteSecurityContext(&context_);
    if (has_credentials_) ::FreeCredentialsHandle(&credentials_);
  }

  // The handshake with `host`, then the judgement of its certificate against `roots` (kept for
  // the session's renegotiations).
  Step<> handshake(Socket& socket, const std::wstring& host, const RootStore& roots, Limits& limits) {
    if (!acquire_credentials()) return failure("transport unavailable");
    host_ = host;
    roots_ = &roots;
    if (auto shaken = negotiate(socket, limits, false); !shaken) return shaken;
    return judge();
  }

  // The server's certificate, with the certificates it sent beside it; null when there is none.
  PCCERT_CONTEXT server_certificate() const {
    PCCERT_CONTEXT cert = nullptr;
    if (::QueryContextAttributesW(const_cast<CtxtHandle*>(&context_), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) !=
        SEC_E_OK) {
      return nullptr;
    }
    return cert;
  }

  // Encrypts and sends `size` bytes of `data`, then wipes the piece it encrypted them in.
  Step<> send(Socket& socket, const char* data, std::size_t size, Limits& limits) {
    std::vector<char> record(sizes_.cbHeader + sizes_.cbMaximumMessage + sizes_.cbTrailer);
    struct Wipe {
      std::vector<char>& record;
      ~Wipe() { ::SecureZeroMemory(record.data(), record.size()); }
    } wipe{record};
    while (size > 0) {
      const std::size_t piece = std::min<std::size_t>(size, sizes_.cbMaximumMessage);
      std::memcpy(record.data() + sizes_.cbHeader, data, piece);
      SecBuffer buffers[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<unsigned long>(piece), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + piece},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
      if (::EncryptMessage(&context_, 0, &description, 0) != SEC_E_OK) return failure(kConnectionLost);
      const std::size_t length = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
      if (auto sent = socket.send_all(record.data(), length, limits); !sent) return sent;
      data += piece;
      size -= piece;
    }
    return {};
  }

  // The next bytes of the server's data, or none at its end (the server's close, told by TLS or
  // by the connection). A connection that ends inside a record is lost.
  Step<std::string> receive(Socket& socket, Limits& limits) {
    for (;;) {
      if (ended_) return std::string();
      if (held_ > 0) {
        SecBuffer buffers[4] = {
            {static_cast<unsigned long>(held_), SECBUFFER_DATA, incoming_.data()},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
        // (The record's content type, before it is decrypted in place.)
        const bool alert = static_cast<unsigned char>(incoming_[0]) == kAlertRecord;
        const SECURITY_STATUS status = ::DecryptMessage(&context_, &description, 0, nullptr);
        if (status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED || status == SEC_I_RENEGOTIATE) {
          std::string plain;
          const SecBuffer* extra = nullptr;
          for (const SecBuffer& buffer : buffers) {
            if (buffer.BufferType == SECBUFFER_DATA && buffer.pvBuffer != nullptr) {
              plain.assign(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
            }
            if (buffer.BufferType == SECBUFFER_EXTRA && buffer.cbBuffer > 0) extra = &buffer;
          }
          keep(extra);
          // The server's close_notify: Windows tells it as the context's end, Wine as an alert
          // record that gave no data. A record of application data without data is no end.
          if (status == SEC_I_CONTEXT_EXPIRED || (status == SEC_E_OK && plain.empty() && alert)) {
            ended_ = true;
          }
          if (status == SEC_I_RENEGOTIATE) {
            // A handshake message after the handshake: a TLS 1.3 ticket or key update, or TLS
            // 1.2's renegotiation, whose certificate is judged as the first one was.
            if (auto again = negotiate(socket, limits, true); !again) return std::unexpected(again.error());
            if (auto judged = judge(); !judged) return std::unexpected(judged.error());
          }
          if (!plain.empty()) return plain;
          continue;
        }
        if (status != SEC_E_INCOMPLETE_MESSAGE) return failure(kConnectionLost);
      }
      auto got = fill(socket, limits);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) {
        if (held_ > 0) return failure(kConnectionLost);
        ended_ = true;  // the connection's end without close_notify counts as the end, as on Linux
      }
    }
  }

 private:
  // Credentials for TLS 1.2 and 1.3 (SCH_CREDENTIALS, from Windows 10 1809), else for the same
  // in the older form, else for TLS 1.2 alone: whatever the system's settings enable.
  bool acquire_credentials() {
    constexpr DWORD kFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols = ~static_cast<DWORD>(kProtocols);
    SCH_CREDENTIALS current{};
    current.dwVersion = SCH_CREDENTIALS_VERSION;
    current.dwFlags = kFlags;
    current.cTlsParameters = 1;
    current.pTlsParameters = &parameters;
    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.dwFlags = kFlags;
    older.grbitEnabledProtocols = kProtocols;
    SCHANNEL_CRED oldest = older;
    oldest.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    for (void* settings : {static_cast<void*>(&current), static_cast<void*>(&older), static_cast<void*>(&oldest)}) {
      if (::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                      settings, nullptr, nullptr, &credentials_, nullptr) == SEC_E_OK) {
        has_credentials_ = true;
        return true;
      }
    }
    return false;
  }

  // Whether the session speaks TLS 1.2 or later, and its server's certificate is one already
  // judged or is judged sound now.
  Step<> judge() {
    SecPkgContext_ConnectionInfo connection{};
    if (::QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &connection) != SEC_E_OK ||
        (connection.dwProtocol & kProtocols) == 0) {
      return failure(kHandshakeFailed);
    }
    protocol_ = connection.dwProtocol;
    PCCERT_CONTEXT cert = server_certificate();
    if (cert == nullptr) return failure(kUntrusted);
    if (judged_ != nullptr && judged_->cbCertEncoded == cert->cbCertEncoded &&
        std::memcmp(judged_->pbCertEncoded, cert->pbCertEncoded, cert->cbCertEncoded) == 0) {
      ::CertFreeCertificateContext(cert);
      return {};
    }
    const Verdict verdict = verify_server(cert, *roots_, host_);
    if (verdict != Verdict::Trusted) {
      ::CertFreeCertificateContext(cert);
      return failure(cause_of(verdict));
    }
    if (judged_ != nullptr) ::CertFreeCertificateContext(judged_);
    judged_ = cert;
    return {};
  }

  // Receives more bytes after those held; none at the connection's end.
  Step<std::size_t> fill(Socket& socket, Limits& limits) {
    if (incoming_.size() < held_ + kReceivePiece) incoming_.resize(held_ + kReceivePiece);
    auto got = socket.receive(incoming_.data() + held_, incoming_.size() - held_, limits);
    if (got) held_ += *got;
    return got;
  }

  // Keeps the bytes the last call left over (those of the next record), in front.
  void keep(const SecBuffer* extra) {
    if (extra == nullptr) {
      held_ = 0;
      return;
    }
    std::memmove(incoming_.data(), static_cast<const char*>(extra->pvBuffer), extra->cbBuffer);
    held_ = extra->cbBuffer;
  }

  // The handshake's exchange of messages, from its start or, `again`, from held bytes. A TLS 1.2
  // renegotiation the system's TLS cannot start from what it was given (Wine's, after the
  // server's HelloRequest) is refused at once: the server waits for the client's hello.
  Step<> negotiate(Socket& socket, Limits& limits, bool again) {
    const unsigned long wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                 ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                 ISC_REQ_MANUAL_CRED_VALIDATION;
    wchar_t* target = const_cast<wchar_t*>(host_.c_str());
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    bool first = !again;
    for (;;) {
      SecBuffer out_buffer{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc out{SECBUFFER_VERSION, 1, &out_buffer};
      unsigned long granted = 0;
      if (first) {
        status = ::InitializeSecurityContextW(&credentials_, nullptr, target, wanted, 0, 0, nullptr, 0, &context_,
                                              &out, &granted, nullptr);
        if (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK) has_context_ = true;
        first = false;
      } else {
        SecBuffer in_buffers[2] = {{static_cast<unsigned long>(held_), SECBUFFER_TOKEN, incoming_.data()},
                                   {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc in{SECBUFFER_VERSION, 2, in_buffers};
        const bool from_nothing = held_ == 0;
        status = ::InitializeSecurityContextW(&credentials_, &context_, target, wanted, 0, 0, &in, 0, nullptr, &out,
                                              &granted, nullptr);
        if (again && from_nothing && status == SEC_E_INCOMPLETE_MESSAGE && out_buffer.cbBuffer == 0 &&
            protocol_ == SP_PROT_TLS1_2_CLIENT) {
          if (out_buffer.pvBuffer != nullptr) ::FreeContextBuffer(out_buffer.pvBuffer);
          return failure(kRenegotiationRefused);
        }
        again = false;
        if (status != SEC_E_INCOMPLETE_MESSAGE) {
          if (in_buffers[1].BufferType == SECBUFFER_EXTRA && in_buffers[1].cbBuffer > 0) {
            const std::size_t extra = in_buffers[1].cbBuffer;
            std::memmove(incoming_.data(), incoming_.data() + held_ - extra, extra);
            held_ = extra;
          } else {
            held_ = 0;
          }
        }
      }
      if (out_buffer.pvBuffer != nullptr) {
        Step<> sent;
        if (out_buffer.cbBuffer > 0 && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) {
          sent = socket.send_all(static_cast<const char*>(out_buffer.pvBuffer), out_buffer.cbBuffer, limits);
        }
        ::FreeContextBuffer(out_buffer.pvBuffer);
        if (!sent) return sent;
      }
      if (status == SEC_E_OK) {
        if (::QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK) {
          return failure(kHandshakeFailed);
        }
        return {};
      }
      if (status == SEC_I_INCOMPLETE_CREDENTIALS) continue;  // asked for a certificate of ours: none
      if (status != SEC_I_CONTINUE_NEEDED && status != SEC_E_INCOMPLETE_MESSAGE) {
        return failure(kHandshakeFailed);
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE || held_ == 0) {
        auto got = fill(socket, limits);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return failure(kHandshakeFailed);
      }
    }
  }

  static constexpr DWORD kProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
  static constexpr unsigned char kAlertRecord = 21;

  CredHandle credentials_{};
  CtxtHandle context_{};
  bool has_credentials_ = false;
  bool has_context_ = false;
  std::wstring host_;
  const RootStore* roots_ = nullptr;
  PCCERT_CONTEXT judged_ = nullptr;  // the server's certificate, judged sound
  DWORD protocol_ = 0;               // the version spoken (SP_PROT_*_CLIENT)
  SecPkgContext_StreamSizes sizes_{};
  std::vector<char> incoming_;
  std::size_t held_ = 0;  // bytes received and not yet decrypted, in front of `incoming_`
  bool ended_ = false;
};

// Writes `text` to the socket (a request or a tunnel's CONNECT, in the clear or through TLS),
// then wipes it.
Step<> send_text(Socket& socket, Tls* tls, std::string& text, Limits& limits) {
  Step<> sent = tls != nullptr ? tls->send(socket, text.data(), text.size(), limits)
                               : socket.send_all(text.data(), text.size(), limits);
  detail::wipe_text(text);
  return sent;
}

// Opens a tunnel to `authority` ("host:port") on `socket`, a new connection to the proxy, taking
// the steps `login` gives (base/proxy_login.hpp): true once it is open, false when the proxy wants
// a new connection.
Step<bool> open_tunnel(Socket& socket, const std::string& authority, detail::ProxyLogin& login, Limits& limits) {
  using Next = detail::ProxyLogin::Step::Next;
  for (auto step = login.connected();;) {
    if (step.next == Next::Open) return true;
    if (step.next == Next::Reconnect) return false;
    if (step.next == Next::Fail) return failure(step.failure);
    std::string line = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (step.authorization) {
      line += "Proxy-Authorization: " + *step.authorization + "\r\n";
      detail::wipe_text(*step.authorization);
    }
    line += "\r\n";
    if (auto sent = send_text(socket, nullptr, line, limits); !sent) return std::unexpected(sent.error());
    detail::ReplyReader reader(detail::ReplyReader::Asked::Connect);
    std::size_t body = 0;
    const auto discard = [&body](std::span<const std::uint8_t> piece) {
      body += piece.size();
      return body <= kProxyBodyLimit;
    };
    std::array<char, 4096> buffer{};
    detail::ReplyReader::Step read = detail::ReplyReader::Step::More;
    bool closed = false;
    // Read one byte at a time past the head's end would be slow; the head is small and a proxy
    // sends nothing after its 2xx until the client speaks, so whole reads stay in step.
    while (read == detail::ReplyReader::Step::More) {
      auto got = socket.receive(buffer.data(), buffer.size(), limits);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) {
        closed = true;
        read = reader.end();
        break;
      }
      read = reader.take(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), *got), discard);
    }
    if (read == detail::ReplyReader::Step::Invalid || read == detail::ReplyReader::Step::Stopped || !reader.head()) {
      if (closed && !reader.head() && reader.status_so_far() == 0) {
        step = login.lost();
        continue;
      }
      return failure("invalid reply from the proxy");
    }
    step = login.replied(*reader.head(), closed || read != detail::ReplyReader::Step::Done);
  }
}

// The request's head and body as they go out: the request line, Host and Accept, the given
// headers in order, the body's length, the empty line, the body.
std::string request_text(const Exchange& request, const url::Url& parsed) {
  std::string text = request.method + " " + parsed.pathname() + parsed.search() + " HTTP/1.1\r\nHost: " +
                     *parsed.host + (parsed.port ? ":" + std::to_string(*parsed.port) : std::string()) +
                     "\r\nAccept: */*\r\n";
  bool has_length = false;
  for (const auto& header : request.headers) {
    if (detail::iequals(header.name, "content-length")) has_length = true;
    text += header.name + ": " + header.value + "\r\n";
  }
  if (request.body && !has_length) text += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  text += "\r\n";
  if (request.body) text += *request.body;
  return text;
}

}  // namespace

Outcome exchange(const Exchange& request, const BodySink& sink) {
  Outcome outcome;
  const auto failed_with = [&outcome](const Failure& failure) { return outcome.fail(failure.cause, failure.fault); };
  const auto parsed = url::parse(request.url);
  if (!parsed || !parsed->host || parsed->host->empty()) return outcome.fail("address not usable");
  if (parsed->scheme != "https") return outcome.fail("unsupported protocol");
  for (const auto& header : request.headers) {
    if (!detail::header_usable(header)) return outcome.fail(detail::kHeaderNotUsable);
  }
  if (!transport_ready()) return outcome.fail("transport unavailable");
  const auto roots = roots_of(request);
  if (!roots) return outcome.fail(request.ca_file ? "CA file not usable" : "trusted roots not usable");

  OwnedHandle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake) return outcome.fail("transport unavailable");
  if (!CancellationAccess::attach(request.cancellation, wake.get())) return outcome.fail(detail::kCancelled, Fault::Cancelled);
  struct Detach {
    Cancellation* cancellation;
    HANDLE wake;
    ~Detach() { CancellationAccess::detach(cancellation, wake); }
  } detach{request.cancellation, wake.get()};

  const auto started = Clock::now();
  if (started >= request.deadline) return outcome.fail(detail::kPastTimeLimit, Fault::TimedOut);
  Limits limits{request.deadline, std::min(request.deadline, started + request.connect), request.stall, wake.get()};

  std::string host = *parsed->host;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::uint16_t port = parsed->port.value_or(443);
  const std::wstring wide_host = widen(host);

  // The proxy the user's settings name for this address, if any.
  std::optional<proxy::Endpoint> proxy;
  if (const auto settings = system_proxy::current_user_settings()) {
    // A script or the detection is waited for within the connect limit, as the connection is.
    const auto choice = system_proxy::user_proxy(*settings, request.url, limits.next(), limits.wake);
    if (!choice) {
      return choice.error() == system_proxy::Unanswered::Cancelled ? outcome.fail(detail::kCancelled, Fault::Cancelled)
                                                                   : failed_with(limits.past());
    }
    proxy = system_proxy::endpoint_for(*choice, *parsed->host);
  }

  Socket socket;
  std::optional<detail::ProxyLogin> login;
  if (proxy) login.emplace(detail::tunnel_logon(), proxy->host);
  for (;;) {
    const std::wstring to = proxy ? widen(proxy->host) : wide_host;
    auto addresses = Addresses::look_up(to, proxy ? proxy->port : port, limits);
    if (!addresses) return failed_with(addresses.error());
    if (auto connected = socket.connect(*addresses, limits); !connected) return failed_with(connected.error());
    if (!proxy) break;
    const std::string authority = *parsed->host + ":" + std::to_string(port);
    auto tunnel = open_tunnel(socket, authority, *login, limits);
    if (!tunnel) return failed_with(tunnel.error());
    if (*tunnel) break;
  }

  // Nothing of the request goes out before the server is known to be one of the roots'.
  Tls tls;
  if (auto shaken = tls.handshake(socket, wide_host, *roots, limits); !shaken) return failed_with(shaken.error());
  limits.connected = true;
  limits.progressed();

  std::string text = request_text(request, *parsed);
  if (auto sent = send_text(socket, &tls, text, limits); !sent) return failed_with(sent.error());

  detail::ReplyReader reader(request.method == "HEAD" ? detail::ReplyReader::Asked::Head
                                                      : detail::ReplyReader::Asked::Other);
  const auto pass_on = [&](std::span<const std::uint8_t> piece) { return sink(*reader.head(), piece); };
  detail::ReplyReader::Step step = detail::ReplyReader::Step::More;
  std::optional<Failure> lost;
  while (step == detail::ReplyReader::Step::More) {
    // (Bytes already received may make several pieces before the socket is read again.)
    if (auto held = limits.check(); !held) {
      lost = held.error();
      break;
    }
    auto got = tls.receive(socket, limits);
    if (!got) {
      lost = got.error();
      break;
    }
    if (got->empty()) {
      step = reader.end();
      break;
    }
    step = reader.take(std::span(reinterpret_cast<const std::uint8_t*>(got->data()), got->size()), pass_on);
  }
  if (lost && (lost->fault == Fault::Cancelled || lost->cause == detail::kPastTimeLimit)) return failed_with(*lost);
  if (!reader.head()) {
    if (step == detail::ReplyReader::Step::Invalid) return outcome.fail(detail::kInvalidReply, Fault::Invalid);
    if (const long status = reader.status_so_far(); status > 0) {
      // The status line came, the rest of the head did not: a cut reply, never a whole one.
      outcome.head.status = status;
      outcome.head_cut = true;
      outcome.cut = lost ? lost->cause : detail::kCutShort;
      outcome.fault = lost ? lost->fault : Fault::Other;
      return outcome;
    }
    if (lost) return failed_with(*lost);
    // Bytes that never made a status line (HTTP/0.9, or none that reads) are no reply at all.
    return reader.started() ? outcome.fail(detail::kInvalidReply, Fault::Invalid) : outcome.fail(kNoResponse);
  }
  outcome.head = *reader.head();
  switch (step) {
    case detail::ReplyReader::Step::Done:
      break;
    case detail::ReplyReader::Step::Stopped:
      outcome.stopped = true;
      break;
    case detail::ReplyReader::Step::Invalid:
      outcome.cut = detail::kInvalidBody;
      outcome.fault = Fault::Invalid;
      break;
    case detail::ReplyReader::Step::More:
      outcome.cut = lost ? lost->cause : detail::kCutShort;
      outcome.fault = lost ? lost->fault : Fault::Other;
      break;
  }
  return outcome;
}

}  // namespace kadrel::http
