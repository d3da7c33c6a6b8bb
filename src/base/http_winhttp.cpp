// The HTTPS client on WinHTTP (Windows), in its asynchronous form: the waiting thread issues
// each step and waits for WinHTTP's report of it, its cancellation or its time limit; what
// both systems share is in http.cpp.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/crypto.hpp"
#include "base/http.hpp"
#include "base/http_parts.hpp"
#include "base/url.hpp"
#include "base/win32.hpp"
#include "base/winhttp.hpp"

namespace kadrel::http {

void wake_transfer(void* waiter) { ::SetEvent(static_cast<HANDLE>(waiter)); }

}  // namespace kadrel::http

namespace kadrel::winhttp {

using http::detail::kCancelled;
using http::detail::kPastTimeLimit;
using http::detail::trim_ows;
using win32::OwnedHandle;
using win32::widen;

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kReadPiece = 65'536;
constexpr const char* kUntrustedRoot = "certificate not issued by a trusted authority";
constexpr const char* kCutShort = "reply cut short";

// The roots an exchange trusts, in a store of their own.
class RootStore {
 public:
  // Every certificate of `pem`; nothing when there is none or one does not decode.
  static std::optional<RootStore> from_pem(std::string_view pem) {
    RootStore roots;
    if (roots.store_ == nullptr) return std::nullopt;
    const auto blocks = http::detail::pem_certificates(pem);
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
  bool holds(PCCERT_CONTEXT cert) const {
    PCCERT_CONTEXT found = ::CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    if (found == nullptr) return false;
    ::CertFreeCertificateContext(found);
    return true;
  }

 private:
  RootStore() : store_(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr)) {}
  HCERTSTORE store_;
};

// What WinHTTP's reports leave for the waiting thread. It outlives the exchange when the
// exchange gives up first: WinHTTP may still read the body and write the read buffer until it
// reports the request's handle closed, when its own reference goes.
struct Transfer {
  OwnedHandle reported{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  std::mutex mutex;
  DWORD completed = 0;  // the last completion reported
  DWORD error = 0;      // of WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
  DWORD bytes = 0;      // of WINHTTP_CALLBACK_STATUS_READ_COMPLETE
  bool handshake_done = false;  // the request went to the server
  bool untrusted = false;
  bool logon_guarded = true;    // the server's requests for a login are never answered
  bool connection_ended = false;  // WinHTTP read the connection's end (a read of no byte)
  std::optional<RootStore> roots;
  std::string body;  // our copy of the request's body, wiped once WinHTTP is done with it
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReadPiece);

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { http::detail::wipe_text(body); }
};

// Whether the chain of the server's certificate `cert` (with the certificates the server sent
// beside it) is sound for a server and ends in a root of `roots`, verified against `roots` alone:
// by a chain engine whose only roots they are, or, where the system refuses such an engine
// (Wine), by the system's engine given them, whose chain must then end in one of them and may
// be flagged for nothing else than its root not being the system's.
bool chain_ends_in(PCCERT_CONTEXT cert, const RootStore& roots) {
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = sizeof config;
  config.hExclusiveRoot = roots.get();
  HCERTCHAINENGINE engine = nullptr;
  const bool exclusive = ::CertCreateCertificateChainEngine(&config, &engine) != FALSE;
  HCERTSTORE others = cert->hCertStore;
  HCERTSTORE collection = nullptr;
  if (!exclusive) {
    collection = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (collection == nullptr) return false;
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
  bool ends = false;
  // What WinHTTP's own check fetched is in the system's cache; nothing is fetched here, on
  // WinHTTP's thread.
  if (::CertGetCertificateChain(exclusive ? engine : nullptr, cert, nullptr, others, &para,
                                CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, &chain)) {
    if (chain->cChain == 1 && chain->rgpChain[0]->cElement > 0 &&
        (chain->TrustStatus.dwErrorStatus & ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT)) == 0) {
      const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
      ends = roots.holds(simple->rgpElement[simple->cElement - 1]->pCertContext);
    }
    ::CertFreeCertificateChain(chain);
  }
  if (collection != nullptr) ::CertCloseStore(collection, 0);
  if (engine != nullptr) ::CertFreeCertificateChainEngine(engine);
  return ends;
}

void CALLBACK on_report(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;
  auto* keep = reinterpret_cast<std::shared_ptr<Transfer>*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete keep;  // WinHTTP's reference; nothing more is reported for this request
    return;
  }
  Transfer& transfer = **keep;
  std::lock_guard<std::mutex> held(transfer.mutex);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: {
      // Past the tunnel of a proxy, whose login is behind us: from here WinHTTP answers no
      // request for the user's login, the server's.
      transfer.handshake_done = true;
      DWORD never = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
      if (!::WinHttpSetOption(handle, WINHTTP_OPTION_AUTOLOGON_POLICY, &never, sizeof never)) {
        transfer.logon_guarded = false;
      }
      PCCERT_CONTEXT cert = nullptr;
      DWORD size = sizeof cert;
      if (!transfer.roots || !::WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) ||
          cert == nullptr || !chain_ends_in(cert, *transfer.roots)) {
        transfer.untrusted = true;
      }
      if (cert != nullptr) ::CertFreeCertificateContext(cert);
      return;
    }
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
      if (info != nullptr && length >= sizeof(DWORD) && *static_cast<const DWORD*>(info) == 0) {
        transfer.connection_ended = true;
      }
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      transfer.error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      transfer.bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    default:
      return;
  }
  transfer.completed = status;
  ::SetEvent(transfer.reported.get());
}

// Closes the handles of one exchange, the request first.
struct Handles {
  HINTERNET session = nullptr;
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  ~Handles() {
    if (request != nullptr) ::WinHttpCloseHandle(request);
    if (connect != nullptr) ::WinHttpCloseHandle(connect);
    if (session != nullptr) ::WinHttpCloseHandle(session);
  }
};

// Wine reports a read past the receive limit as the socket's own time-out (WSAETIMEDOUT).
constexpr DWORD kSocketTimedOut = 10060;

struct Cause {
  std::string text;
  Fault fault = Fault::Other;
};

Cause cause_of_error(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
    case kSocketTimedOut:
    case ERROR_TIMEOUT: return {"timed out", Fault::TimedOut};
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return {"host name not resolved"};
    case ERROR_WINHTTP_CANNOT_CONNECT: return {"could not connect"};
    case ERROR_WINHTTP_CONNECTION_ERROR: return {"connection lost"};
    case ERROR_WINHTTP_SECURE_FAILURE: return {"certificate not trusted"};
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return {"invalid reply"};
    default: return {"transfer failed (" + std::to_string(error) + ")"};
  }
}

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
  return RootStore::from_pem(request.roots ? std::string_view(*request.roots) : http::built_in_roots());
}

void wipe_wide(std::wstring& text) {
  ::SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
  text.clear();
}

// Appends the UTF-16 of `text` to `out`, converted in place: with the room reserved beforehand,
// no other copy of it is ever made (invalid sequences become U+FFFD, as widen does).
void append_wide(std::wstring& out, std::string_view text) {
  if (text.empty()) return;
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return;
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(size));
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data() + at, size);
}

// The header line "name: value" in UTF-16, made in one buffer: UTF-16 never takes more units
// than UTF-8 takes bytes, so reserving that many keeps the buffer where it is.
std::wstring header_line(const http::Header& header) {
  std::wstring line;
  line.reserve(header.name.size() + 2 + header.value.size());
  append_wide(line, header.name);
  line.append(L": ");
  append_wide(line, header.value);
  return line;
}

// WinHttpQueryHeadersEx (winhttp.dll of recent Windows 10 and 11), which mingw-w64's headers do
// not declare: with the wire-encoding flag it hands the reply's headers over as their bytes,
// each name and value a NUL-terminated text.
struct WireHeader {
  const char* name;
  const char* value;
};
using QueryHeadersEx = DWORD(WINAPI*)(HINTERNET request, DWORD info_level, ULONGLONG flags, UINT code_page,
                                      DWORD* index, void* header_name, void* buffer, DWORD* buffer_length,
                                      WireHeader** headers, DWORD* headers_count);
constexpr DWORD kQueryAllHeaders = WINHTTP_QUERY_RAW_HEADERS;
constexpr DWORD kQueryWireEncoding = 0x01000000;

QueryHeadersEx query_headers_ex() {
  static const QueryHeadersEx function = [] {
    HMODULE module = ::GetModuleHandleW(L"winhttp.dll");
    return module == nullptr ? nullptr
                             : reinterpret_cast<QueryHeadersEx>(
                                   reinterpret_cast<void*>(::GetProcAddress(module, "WinHttpQueryHeadersEx")));
  }();
  return function;
}

// The reply's headers in WinHTTP's wire form, in order; nothing when the system cannot give it.
std::optional<std::vector<http::Header>> wire_headers(HINTERNET request) {
  const QueryHeadersEx query = query_headers_ex();
  if (query == nullptr) return std::nullopt;
  DWORD size = 0;
  WireHeader* headers = nullptr;
  DWORD count = 0;
  DWORD status = query(request, kQueryAllHeaders | kQueryWireEncoding, 0, 0, nullptr, nullptr, nullptr, &size,
                       &headers, &count);
  if (status != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  // The buffer holds the pointers as well as the texts.
  std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
  size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
  headers = nullptr;
  count = 0;
  status = query(request, kQueryAllHeaders | kQueryWireEncoding, 0, 0, nullptr, nullptr, buffer.data(), &size,
                 &headers, &count);
  if (status != ERROR_SUCCESS || (count > 0 && headers == nullptr)) return std::nullopt;
  std::vector<http::Header> out;
  out.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    if (headers[i].name == nullptr) continue;
    out.push_back({std::string(trim_ows(headers[i].name)),
                   std::string(trim_ows(headers[i].value != nullptr ? headers[i].value : "")), false});
  }
  return out;
}

// The reply's head as WinHTTP's UTF-16 text turned back into bytes through the code page that
// WinHTTP widened it with (the active one), which gives the bytes received for every byte that
// page maps, the whole text as WinHTTP counts it (a NUL inside is kept: what WinHTTP cut there
// shows as a head that is not whole).
std::string raw_head_bytes(HINTERNET request) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, text.data(),
                             &size, WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  text.resize(size / sizeof(wchar_t));
  if (text.empty()) return {};
  const int length = ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
  if (length <= 0) return {};
  std::string bytes(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), bytes.data(), length, nullptr,
                        nullptr);
  return bytes;
}

// The reply's status, its head's text and its headers, in order, as their bytes.
Head read_head(HINTERNET request) {
  Head head;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    head.status = static_cast<long>(status);
  }
  head.raw = raw_head_bytes(request);
  if (auto wire = wire_headers(request)) {
    head.headers = std::move(*wire);
    head.wire = true;
  } else {
    head.headers = http::detail::read_reply_head(head.raw).value_or(std::vector<http::Header>());
  }
  for (const auto& header : head.headers) {
    if (!http::detail::iequals(header.name, "content-length")) continue;
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(header.value.data(), header.value.data() + header.value.size(), length);
    if (error == std::errc() && end == header.value.data() + header.value.size()) head.content_length = length;
  }
  return head;
}

enum class Waited { Reported, Cancelled, PastLimit };

// Waits for WinHTTP's next report, the cancellation or `limit`, whichever comes first.
Waited wait_for(Transfer& transfer, HANDLE wake, Clock::time_point limit) {
  const HANDLE events[] = {transfer.reported.get(), wake};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    if (left <= 0) return Waited::PastLimit;
    const DWORD slice = static_cast<DWORD>(std::min<long long>(left, 60'000));
    const DWORD woken = ::WaitForMultipleObjects(2, events, FALSE, slice);
    if (woken == WAIT_OBJECT_0) return Waited::Reported;
    if (woken == WAIT_OBJECT_0 + 1) return Waited::Cancelled;
    if (woken == WAIT_FAILED) return Waited::PastLimit;
  }
}

}  // namespace

Outcome exchange(const Exchange& request, const BodySink& sink) {
  Outcome outcome;
  const auto failed = [&outcome](std::string cause, Fault fault = Fault::Other) {
    outcome.failure = std::move(cause);
    outcome.fault = fault;
    return outcome;
  };
  const auto parsed = url::parse(request.url);
  if (!parsed || !parsed->host || parsed->host->empty()) return failed("address not usable");
  if (parsed->scheme != "https") return failed("unsupported protocol");
  for (const auto& header : request.headers) {
    if (!http::detail::header_usable(header)) return failed(http::detail::kHeaderNotUsable);
  }

  auto transfer = std::make_shared<Transfer>();
  OwnedHandle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!transfer->reported || !wake) return failed("transport unavailable");
  transfer->roots = roots_of(request);
  if (!transfer->roots) return failed(request.ca_file ? "CA file not usable" : "trusted roots not usable");
  if (request.body) transfer->body = *request.body;
  if (!http::CancellationAccess::attach(request.cancellation, wake.get())) return failed(kCancelled, Fault::Cancelled);
  struct Detach {
    http::Cancellation* cancellation;
    HANDLE wake;
    ~Detach() { http::CancellationAccess::detach(cancellation, wake); }
  } detach{request.cancellation, wake.get()};

  const auto started = Clock::now();
  if (started >= request.deadline) return failed(kPastTimeLimit, Fault::TimedOut);
  const auto limit_ms = [](std::chrono::milliseconds limit) {
    return static_cast<int>(std::clamp<long long>(limit.count(), 1, 0x7fffffff));
  };

  // Declared after the transfer, so the handles close first.
  Handles handles;
  // The system resolves the proxy itself where it can; elsewhere the request is given the
  // user's below.
  handles.session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  const bool system_proxy = handles.session != nullptr;
  if (!system_proxy) {
    handles.session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  if (handles.session == nullptr) return failed("transport unavailable");
  // The handshake is bounded by the wait below; WinHTTP's own limits are the stall guard.
  ::WinHttpSetTimeouts(handles.session, limit_ms(request.connect), limit_ms(request.connect), limit_ms(request.stall),
                       limit_ms(request.stall));
  std::string host = *parsed->host;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const INTERNET_PORT port = parsed->port.value_or(INTERNET_DEFAULT_HTTPS_PORT);
  handles.connect = ::WinHttpConnect(handles.session, widen(host).c_str(), port, 0);
  if (handles.connect == nullptr) return failed("address not usable");
  const std::wstring method = widen(request.method);
  const std::wstring target = widen(parsed->pathname() + parsed->search());
  // The parser has escaped the path and query already.
  handles.request = ::WinHttpOpenRequest(handles.connect, method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE |
                                             WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
  if (handles.request == nullptr) return failed("transport unavailable");
  if (!system_proxy) {
    if (const auto settings = current_user_proxy_settings()) {
      const auto limit = std::min(request.connect, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       request.deadline - Clock::now()));
      ProxyChoice choice = user_proxy(*settings, widen(request.url), limit);
      if (choice.proxy) {
        WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, choice.proxy->data(),
                                choice.bypass ? choice.bypass->data() : nullptr};
        if (!::WinHttpSetOption(handles.request, WINHTTP_OPTION_PROXY, &info, sizeof info)) {
          return failed("proxy not usable");
        }
      }
    }
  }

  // WinHTTP's own authentication stays on, so that it answers a proxy that asks for the user's
  // login under the system's automatic logon policy; a server's request for one is never
  // answered (the policy becomes "never" once the request goes to the server, on_report).
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  if (!::WinHttpSetOption(handles.request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) {
    return failed("transport unavailable");
  }
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(handles.request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  // The wait for the reply's head is a stall like any other.
  DWORD head_wait = static_cast<DWORD>(limit_ms(request.stall));
  ::WinHttpSetOption(handles.request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_wait, sizeof head_wait);

  for (const auto& header : request.headers) {
    std::wstring line = header_line(header);
    const BOOL added = ::WinHttpAddRequestHeaders(handles.request, line.c_str(), static_cast<DWORD>(line.size()),
                                                  WINHTTP_ADDREQ_FLAG_ADD);
    if (header.sensitive) wipe_wide(line);
    if (!added) return failed("header not usable");
  }
  // An empty body is announced too (WinHTTP announces only those it is given bytes of).
  if (request.body && request.body->empty() &&
      !::WinHttpAddRequestHeaders(handles.request, L"Content-Length: 0", static_cast<DWORD>(-1L),
                                  WINHTTP_ADDREQ_FLAG_ADD_IF_NEW)) {
    return failed("header not usable");
  }

  // From here WinHTTP holds a reference of its own, dropped when it reports the handle closed.
  auto* keep = new std::shared_ptr<Transfer>(transfer);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(keep);
  const DWORD reports = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                        WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE | WINHTTP_CALLBACK_FLAG_HANDLES;
  if (::WinHttpSetStatusCallback(handles.request, &on_report, reports, 0) == WINHTTP_INVALID_STATUS_CALLBACK ||
      !::WinHttpSetOption(handles.request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    delete keep;
    ::WinHttpSetStatusCallback(handles.request, nullptr, 0, 0);
    return failed("transport unavailable");
  }

  Head& head = outcome.head;
  bool have_head = false;
  std::uint64_t received = 0;
  // Waits for WinHTTP's report of the step just issued, true when it came and is `expected`;
  // otherwise the outcome tells why not. Until the handshake is done, the connect limit holds.
  const auto step = [&](DWORD expected) -> bool {
    for (;;) {
      bool connecting = false;
      {
        std::lock_guard<std::mutex> held(transfer->mutex);
        connecting = !transfer->handshake_done;
      }
      const auto limit = connecting ? std::min(request.deadline, started + request.connect) : request.deadline;
      const Waited waited = wait_for(*transfer, wake.get(), limit);
      if (waited == Waited::Cancelled) {
        outcome.failure = kCancelled;
        outcome.fault = Fault::Cancelled;
        return false;
      }
      if (waited == Waited::PastLimit) {
        if (Clock::now() >= request.deadline) {
          outcome.failure = kPastTimeLimit;
          outcome.fault = Fault::TimedOut;
          return false;
        }
        std::lock_guard<std::mutex> held(transfer->mutex);
        if (!transfer->handshake_done) {
          outcome.failure = "connection timed out";
          outcome.fault = Fault::TimedOut;
          return false;
        }
        continue;  // connected meanwhile: the deadline alone from now on
      }
      break;
    }
    std::lock_guard<std::mutex> held(transfer->mutex);
    if (transfer->untrusted || !transfer->logon_guarded) {
      outcome.failure = transfer->untrusted ? kUntrustedRoot : "logon policy not set";
      outcome.fault = Fault::Other;
      return false;
    }
    if (transfer->completed == expected) return true;
    Cause cause = cause_of_error(transfer->error);
    outcome.fault = cause.fault;
    if (have_head) {
      outcome.cut = std::move(cause.text);
    } else {
      outcome.failure = std::move(cause.text);
    }
    return false;
  };

  const std::string& body = transfer->body;
  const BOOL sent = ::WinHttpSendRequest(
      handles.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
      request.body ? const_cast<char*>(body.data()) : WINHTTP_NO_REQUEST_DATA, static_cast<DWORD>(body.size()),
      static_cast<DWORD>(body.size()), context);
  const auto failed_with = [&](DWORD error) {
    Cause cause = cause_of_error(error);
    return failed(std::move(cause.text), cause.fault);
  };
  if (!sent) return failed_with(::GetLastError());
  if (!step(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE)) return outcome;
  if (!::WinHttpReceiveResponse(handles.request, nullptr)) return failed_with(::GetLastError());
  if (!step(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE)) return outcome;
  head = read_head(handles.request);
  have_head = true;
  {
    // From here a read of no byte is the body's connection ending.
    std::lock_guard<std::mutex> held(transfer->mutex);
    transfer->connection_ended = false;
  }

  for (;;) {
    if (!::WinHttpReadData(handles.request, transfer->buffer.data(), kReadPiece, nullptr)) {
      Cause cause = cause_of_error(::GetLastError());
      outcome.cut = std::move(cause.text);
      outcome.fault = cause.fault;
      return outcome;
    }
    if (!step(WINHTTP_CALLBACK_STATUS_READ_COMPLETE)) return outcome;
    DWORD got = 0;
    {
      std::lock_guard<std::mutex> held(transfer->mutex);
      got = transfer->bytes;
    }
    if (got == 0) break;
    received += got;
    if (!sink(head, std::span<const std::uint8_t>(transfer->buffer.data(), got))) {
      outcome.stopped = true;
      return outcome;
    }
  }
  bool connection_ended = false;
  {
    std::lock_guard<std::mutex> held(transfer->mutex);
    connection_ended = transfer->connection_ended;
  }
  // A chunked body ends with its last chunk, never with its connection: WinHTTP (Wine, among
  // others) may report such an end as the body's, which it is not.
  if ((head.content_length && received < *head.content_length) ||
      (connection_ended && http::detail::is_chunked(head.headers))) {
    outcome.cut = kCutShort;
    outcome.fault = Fault::Other;
  }
  return outcome;
}

std::optional<UserProxySettings> current_user_proxy_settings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
  const auto take = [](LPWSTR text) -> std::optional<std::wstring> {
    if (text == nullptr) return std::nullopt;
    std::wstring value(text);
    ::GlobalFree(text);
    if (value.empty()) return std::nullopt;
    return value;
  };
  UserProxySettings settings;
  settings.auto_detect = config.fAutoDetect != FALSE;
  settings.config_url = take(config.lpszAutoConfigUrl);
  settings.proxy = take(config.lpszProxy);
  settings.bypass = take(config.lpszProxyBypass);
  return settings;
}

ProxyChoice user_proxy(const UserProxySettings& settings, const std::wstring& url, std::chrono::milliseconds limit) {
  ProxyChoice choice;
  if (settings.auto_detect || settings.config_url) {
    // A session of its own, synchronous as WinHttpGetProxyForUrl wants, bounded like a connection.
    HINTERNET resolver =
        ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (resolver != nullptr) {
      const int bound = static_cast<int>(std::clamp<long long>(limit.count(), 1, 0x7fffffff));
      ::WinHttpSetTimeouts(resolver, bound, bound, bound, bound);
      WINHTTP_AUTOPROXY_OPTIONS options{};
      if (settings.auto_detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      }
      if (settings.config_url) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = settings.config_url->c_str();
      }
      options.fAutoLogonIfChallenged = TRUE;
      WINHTTP_PROXY_INFO info{};
      const BOOL resolved = ::WinHttpGetProxyForUrl(resolver, url.c_str(), &options, &info);
      ::WinHttpCloseHandle(resolver);
      if (resolved) {
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr && *info.lpszProxy) {
          choice.proxy = info.lpszProxy;
          if (info.lpszProxyBypass != nullptr && *info.lpszProxyBypass) choice.bypass = info.lpszProxyBypass;
        }
        if (info.lpszProxy != nullptr) ::GlobalFree(info.lpszProxy);
        if (info.lpszProxyBypass != nullptr) ::GlobalFree(info.lpszProxyBypass);
        return choice;  // the script's or the detection's answer, a direct connection included
      }
    }
  }
  // Neither on, or neither answered: the named proxy, as the system's own clients do.
  choice.proxy = settings.proxy;
  if (choice.proxy) choice.bypass = settings.bypass;
  return choice;
}

}  // namespace kadrel::winhttp

namespace kadrel::http {

namespace detail {

Hop perform(const ClientOptions& options, const Request& request, Deadline deadline) {
  Hop hop;
  winhttp::Exchange exchange;
  exchange.method = request.method;
  exchange.url = request.url;
  exchange.headers = request.headers;
  exchange.body = request.body;
  if (!exchange.body && request.method == "POST") exchange.body = std::string();
  exchange.ca_file = options.ca_file;
  exchange.roots = options.roots;
  exchange.stall = std::max<std::chrono::milliseconds>(std::chrono::seconds(1), options.stall);
  exchange.connect = options.connect_timeout.value_or(exchange.stall);
  exchange.deadline = deadline;
  exchange.cancellation = request.cancellation.get();

  Bytes body;
  bool too_large = false;
  const auto collect = [&](const winhttp::Head&, std::span<const std::uint8_t> piece) {
    // The cap is tested before the append, so the buffer never grows past it.
    if (body.size() + piece.size() > request.body_limit) {
      too_large = true;
      return false;
    }
    body.insert(body.end(), piece.begin(), piece.end());
    return true;
  };
  winhttp::Outcome outcome = winhttp::exchange(exchange, collect);
  for (auto& header : exchange.headers) {
    if (header.sensitive) detail::wipe_text(header.value);
  }
  if (exchange.body) detail::wipe_text(*exchange.body);
  if (outcome.failure) {
    hop.failure = std::move(outcome.failure);
    return hop;
  }
  Response response;
  response.status = outcome.head.status;
  hop.head = std::move(outcome.head.raw);
  if (outcome.head.wire) hop.exact_headers = std::move(outcome.head.headers);
  response.body = std::move(body);
  response.url = request.url;
  if (too_large) {
    response.body_state = BodyState::TooLarge;
  } else if (outcome.cut) {
    response.body_state = BodyState::Incomplete;
  }
  hop.response = std::move(response);
  return hop;
}

}  // namespace detail

Result<Client> Client::build(Runtime& runtime, ClientOptions options) { return Client(runtime, std::move(options)); }

}  // namespace kadrel::http
