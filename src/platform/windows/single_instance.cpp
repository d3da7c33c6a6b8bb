#include "platform/windows/single_instance.hpp"

#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "platform/windows/ui_thread.hpp"

namespace kadrel::platform::windows_desktop {
namespace {

// What the first instance gives one connected client, from its connection to its disconnection;
// the pipe serves one client at a time, so a client that holds it without writing keeps the
// others out that long.
constexpr auto kClientBudget = std::chrono::seconds(5);
// A second start outwaits such a client, with time left for its own exchange.
constexpr auto kConnectPatience = kClientBudget + std::chrono::seconds(3);
// A second start's own wait for its message to be taken and answered.
constexpr DWORD kReplyTimeoutMs = 5000;

using Clock = std::chrono::steady_clock;

// Milliseconds from now to the deadline, 0 once it passed.
DWORD left_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<DWORD>(left) : 0;
}

bool usable_identifier(std::string_view identifier) {
  return !identifier.empty() && identifier.size() <= 128 &&
         identifier.find_first_of("\\/:*?\"<>|") == std::string_view::npos;
}

// Waits for an overlapped operation started on `handle`: its byte count, or the error that ended
// it (ERROR_TIMEOUT, ERROR_CANCELLED when `stop` was signalled).
DWORD finish_io(HANDLE handle, OVERLAPPED& overlapped, BOOL started, HANDLE stop, DWORD timeout_ms, DWORD& bytes) {
  bytes = 0;
  DWORD error = started ? ERROR_SUCCESS : ::GetLastError();
  if (!started && error != ERROR_IO_PENDING) return error;
  HANDLE waits[2] = {overlapped.hEvent, stop};
  const DWORD count = stop != nullptr ? 2 : 1;
  const DWORD waited = ::WaitForMultipleObjects(count, waits, FALSE, timeout_ms);
  if (waited != WAIT_OBJECT_0) {
    ::CancelIoEx(handle, &overlapped);
    ::GetOverlappedResult(handle, &overlapped, &bytes, TRUE);
    return waited == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_CANCELLED;
  }
  if (!::GetOverlappedResult(handle, &overlapped, &bytes, FALSE)) return ::GetLastError();
  return ERROR_SUCCESS;
}

// True when the process serving the pipe runs as the given user.
bool served_by(HANDLE pipe, const std::wstring& user_sid) {
  ULONG server_id = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &server_id) || server_id == 0) return false;
  OwnedHandle server(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server_id));
  if (!server) return false;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(server.get(), TOKEN_QUERY, &raw)) return false;
  OwnedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return false;
  LocalBuffer text;
  if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid,
                                reinterpret_cast<LPWSTR*>(text.out()))) {
    return false;
  }
  return user_sid == static_cast<const wchar_t*>(text.get());
}

}  // namespace

struct PipeSingleInstance::Server {
  OwnedHandle pipe;
  OwnedHandle stop{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OwnedHandle io_event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::function<void(Handover)> on_second;
  std::function<void(std::function<void()>)> deliver;
  std::thread thread;

  ~Server() {
    if (stop) ::SetEvent(stop.get());
    if (thread.joinable()) thread.join();
  }

  bool stopping() const { return ::WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0; }

  DWORD io(BOOL started, OVERLAPPED& overlapped, DWORD timeout_ms, DWORD& bytes) {
    return finish_io(pipe.get(), overlapped, started, stop.get(), timeout_ms, bytes);
  }

  void serve() {
    std::string buffer(kHandoverLimit + 1, '\0');
    while (!stopping()) {
      OVERLAPPED connecting{};
      connecting.hEvent = io_event.get();
      ::ResetEvent(io_event.get());
      DWORD bytes = 0;
      const BOOL connected = ::ConnectNamedPipe(pipe.get(), &connecting);
      DWORD error = connected ? ERROR_SUCCESS : ::GetLastError();
      if (error == ERROR_IO_PENDING) error = io(FALSE, connecting, INFINITE, bytes);
      if (error == ERROR_CANCELLED) return;
      if (error != ERROR_SUCCESS && error != ERROR_PIPE_CONNECTED) {
        ::DisconnectNamedPipe(pipe.get());
        if (::WaitForSingleObject(stop.get(), 50) == WAIT_OBJECT_0) return;
        continue;
      }
      const auto deadline = Clock::now() + kClientBudget;
      auto handover = read_message(buffer, deadline);
      if (handover) {
        static constexpr char reply[] = "ok\n";
        OVERLAPPED writing{};
        writing.hEvent = io_event.get();
        ::ResetEvent(io_event.get());
        const BOOL wrote = ::WriteFile(pipe.get(), reply, sizeof reply - 1, nullptr, &writing);
        if (io(wrote, writing, left_until(deadline), bytes) == ERROR_SUCCESS) {
          // Disconnecting drops what the client has not read yet: wait until it closes its end.
          char rest[16];
          OVERLAPPED draining{};
          draining.hEvent = io_event.get();
          ::ResetEvent(io_event.get());
          const BOOL read = ::ReadFile(pipe.get(), rest, sizeof rest, nullptr, &draining);
          io(read, draining, left_until(deadline), bytes);
        }
      }
      ::DisconnectNamedPipe(pipe.get());
      if (handover && on_second) {
        auto callback = on_second;
        auto task = [callback, message = std::move(*handover)]() mutable { callback(std::move(message)); };
        if (deliver) {
          deliver(std::move(task));
        } else {
          post_to_ui(std::move(task));
        }
      }
    }
  }

  // One message of at most kHandoverLimit bytes, read before the client's deadline.
  std::optional<Handover> read_message(std::string& buffer, Clock::time_point deadline) {
    OVERLAPPED reading{};
    reading.hEvent = io_event.get();
    ::ResetEvent(io_event.get());
    DWORD bytes = 0;
    const BOOL read = ::ReadFile(pipe.get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &reading);
    const DWORD error = io(read, reading, left_until(deadline), bytes);
    // ERROR_MORE_DATA: the message does not fit in the limit and one byte more.
    if (error != ERROR_SUCCESS || bytes > kHandoverLimit) return std::nullopt;
    return decode_handover(std::string_view(buffer.data(), bytes));
  }
};

PipeSingleInstance::PipeSingleInstance(std::string identifier, std::function<void(std::function<void()>)> deliver)
    : identifier_(std::move(identifier)), deliver_(std::move(deliver)) {}

PipeSingleInstance::~PipeSingleInstance() { server_.reset(); }

Result<std::wstring> PipeSingleInstance::pipe_name() const {
  if (!usable_identifier(identifier_)) return fail(kInstanceLock, "identifiant invalide");
  const std::wstring sid = current_user_sid();
  if (sid.empty()) return fail(kInstanceLock, "utilisateur inconnu");
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return L"\\\\.\\pipe\\" + widen(identifier_) + L"." + sid + L"." + std::to_wstring(session);
}

Result<bool> PipeSingleInstance::become_first(const std::wstring& name) {
  const std::wstring sid = current_user_sid();
  // The mutex and the pipe admit this user alone.
  LocalBuffer descriptor = descriptor_from_sddl(L"D:P(A;;GA;;;" + sid + L")");
  if (descriptor.get() == nullptr) return fail(kInstanceLock, "droits indisponibles");
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};

  const std::wstring mutex_name = L"Local\\" + widen(identifier_) + L".instance";
  OwnedHandle mutex(::CreateMutexW(&attributes, FALSE, mutex_name.c_str()));
  const DWORD mutex_error = ::GetLastError();
  if (!mutex && mutex_error != ERROR_ACCESS_DENIED) return fail(kInstanceLock, windows_error_text(mutex_error));
  // Held by another instance (of another user when it refuses us).
  if (!mutex || mutex_error == ERROR_ALREADY_EXISTS) return false;

  auto server = std::make_unique<Server>();
  if (!server->stop || !server->io_event) return fail(kInstanceLock, windows_error_text(::GetLastError()));
  // The first instance of this name: a pipe somebody else made beforehand makes this fail.
  server->pipe = OwnedHandle(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
      static_cast<DWORD>(kHandoverLimit + 1), 0, &attributes));
  if (!server->pipe) return fail(kInstanceLock, windows_error_text(::GetLastError()));
  server->on_second = on_second_;
  server->deliver = deliver_;
  server->thread = std::thread([raw = server.get()] { raw->serve(); });
  mutex_ = std::move(mutex);
  server_ = std::move(server);
  return true;
}

void PipeSingleInstance::release() {
  if (!server_) return;
  // The server thread ends before the pipe and the mutex are closed.
  server_.reset();
  mutex_.reset();
  released_ = true;
}

void PipeSingleInstance::take_back() {
  if (!released_) return;
  // Unless another instance started meanwhile: then a later call tries again.
  auto name = pipe_name();
  if (!name) return;
  auto first = become_first(*name);
  if (first && *first) released_ = false;
}

Result<bool> PipeSingleInstance::acquire(const Handover& mine, std::function<void(Handover)> on_second_instance) {
  auto name = pipe_name();
  if (!name) return fail(name.error());
  on_second_ = std::move(on_second_instance);
  auto first = become_first(*name);
  if (!first) return fail(first.error());
  if (*first) return true;
  on_second_ = nullptr;
  const std::wstring sid = current_user_sid();

  // Another instance runs: hand the arguments over.
  const std::string message = encode_handover(mine);
  if (message.empty() || message.size() > kHandoverLimit) return fail(kInstanceHandover, "message trop long");
  const auto deadline = Clock::now() + kConnectPatience;
  OwnedHandle pipe;
  for (;;) {
    // Identification only: the first instance may learn who writes but never act as this user.
    pipe = OwnedHandle(::CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) break;
    const DWORD error = ::GetLastError();
    const DWORD left = left_until(deadline);
    if (left == 0) return fail(kInstanceHandover, windows_error_text(error));
    if (error == ERROR_PIPE_BUSY) {
      // Another client holds the pipe: wait until the first instance lets it go.
      ::WaitNamedPipeW(name->c_str(), left);
    } else if (error == ERROR_FILE_NOT_FOUND) {
      // The first instance holds the mutex but may not serve the pipe yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      return fail(kInstanceHandover, windows_error_text(error));
    }
  }
  if (!served_by(pipe.get(), sid)) return fail(kInstanceHandover, "autre utilisateur");
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);

  OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return fail(kInstanceHandover, windows_error_text(::GetLastError()));
  OVERLAPPED writing{};
  writing.hEvent = event.get();
  DWORD bytes = 0;
  const BOOL wrote = ::WriteFile(pipe.get(), message.data(), static_cast<DWORD>(message.size()), nullptr, &writing);
  if (finish_io(pipe.get(), writing, wrote, nullptr, kReplyTimeoutMs, bytes) != ERROR_SUCCESS ||
      bytes != message.size()) {
    return fail(kInstanceHandover);
  }
  char reply[16] = {};
  OVERLAPPED reading{};
  reading.hEvent = event.get();
  ::ResetEvent(event.get());
  const BOOL read = ::ReadFile(pipe.get(), reply, sizeof reply, nullptr, &reading);
  const DWORD error = finish_io(pipe.get(), reading, read, nullptr, kReplyTimeoutMs, bytes);
  if ((error == ERROR_SUCCESS || error == ERROR_MORE_DATA) && std::string_view(reply, bytes).starts_with("ok")) {
    return false;
  }
  return fail(kInstanceHandover);
}

}  // namespace kadrel::platform::windows_desktop
