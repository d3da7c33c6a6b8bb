// The single-instance hand-over and the installer start on Windows, with real processes.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/files.hpp"
#include "platform/windows/installer.hpp"
#include "platform/windows/single_instance.hpp"
#include "platform/windows/ui_thread.hpp"
#include "support.hpp"

namespace kadrel::platform::windows_desktop {
namespace {

using test::windows::beside_me;
using test::windows::pump_messages_until;
using test::windows::TempFolder;

struct Finished {
  bool ended = false;
  DWORD code = STILL_ACTIVE;
};

// Waits at most `patience` for a process, pumping this thread's messages meanwhile; kills it
// when the time is up.
Finished wait_for(HANDLE process, std::chrono::milliseconds patience) {
  Finished result;
  result.ended = pump_messages_until([&] { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }, patience);
  if (!result.ended) {
    ::TerminateProcess(process, 99);
    ::WaitForSingleObject(process, 5000);
  }
  ::GetExitCodeProcess(process, &result.code);
  return result;
}

OwnedHandle start(const std::filesystem::path& program, const std::wstring& arguments) {
  std::wstring line = L"\"" + program.wstring() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    return OwnedHandle();
  }
  ::CloseHandle(process.hThread);
  return OwnedHandle(process.hProcess);
}

class SingleInstanceHandover : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(adopt_ui_thread()); }
  std::string identifier = test::windows::unique_name("example.tuvik.kadrel.recette.test");
  std::mutex mutex;
  std::vector<SingleInstance::Handover> received;

  std::function<void(SingleInstance::Handover)> collect() {
    return [this](SingleInstance::Handover handover) {
      ASSERT_TRUE(on_ui_thread()) << "second start delivered off the UI thread";
      std::lock_guard<std::mutex> held(mutex);
      received.push_back(std::move(handover));
    };
  }
  std::size_t count() {
    std::lock_guard<std::mutex> held(mutex);
    return received.size();
  }
};

TEST_F(SingleInstanceHandover, SecondProcessHandsItsArgumentsToTheFirstAndEndsWithZero) {
  PipeSingleInstance first(identifier);
  auto acquired = first.acquire({{"first"}, "C:\\"}, collect());
  ASSERT_TRUE(acquired) << acquired.error();
  ASSERT_TRUE(*acquired);

  OwnedHandle second = start(beside_me(KADREL_SECOND_START_EXE), widen(identifier) + L" --background open");
  ASSERT_TRUE(second);
  const Finished finished = wait_for(second.get(), std::chrono::seconds(30));
  ASSERT_TRUE(finished.ended) << "the second start did not end";
  EXPECT_EQ(finished.code, 0U);
  ASSERT_TRUE(pump_messages_until([&] { return count() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(received[0].args, (std::vector<std::string>{"--background", "open"}));
  EXPECT_EQ(received[0].cwd, "C:\\travail");

  // The first instance goes on serving: a second hand-over from this process is delivered too.
  PipeSingleInstance again(identifier);
  auto handed = again.acquire({{"Notifications"}, "D:\\"}, nullptr);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_FALSE(*handed);
  ASSERT_TRUE(pump_messages_until([&] { return count() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(received[1].args, std::vector<std::string>{"Notifications"});
}

TEST_F(SingleInstanceHandover, MessagesOverTheLimitAreRefusedOnBothSides) {
  PipeSingleInstance first(identifier);
  auto acquired = first.acquire({{}, "C:\\"}, collect());
  ASSERT_TRUE(acquired && *acquired);

  // The sender refuses to send it.
  PipeSingleInstance big(identifier);
  auto refused = big.acquire({{std::string(kHandoverLimit, 'a')}, "C:\\"}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string(kInstanceHandover) + " : message trop long");

  // A client that writes more anyway gets no answer and nothing is delivered; nor for a
  // malformed message. A well-formed one afterwards still goes through.
  auto name = first.pipe_name();
  ASSERT_TRUE(name);
  const std::string oversized = "{\"args\":[\"" + std::string(kHandoverLimit, 'b') + "\"],\"cwd\":\"C:\\\\\"}";
  for (const std::string& message : {oversized, std::string("{\"args\":\"nope\"}"), std::string("not json")}) {
    ASSERT_TRUE(::WaitNamedPipeW(name->c_str(), 5000)) << windows_error_text(::GetLastError());
    OwnedHandle pipe(::CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(pipe) << windows_error_text(::GetLastError());
    DWORD mode = PIPE_READMODE_MESSAGE;
    ::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
    DWORD wrote = 0;
    ::WriteFile(pipe.get(), message.data(), static_cast<DWORD>(message.size()), &wrote, nullptr);
    char reply[8] = {};
    DWORD got = 0;
    const BOOL answered = ::ReadFile(pipe.get(), reply, sizeof reply, &got, nullptr);
    EXPECT_TRUE(!answered || got == 0) << "answered a refused message of " << message.size() << " bytes";
  }
  pump_messages_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(count(), 0U);

  PipeSingleInstance fine(identifier);
  auto handed = fine.acquire({{std::string(1000, 'c')}, "C:\\"}, nullptr);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_FALSE(*handed);
  ASSERT_TRUE(pump_messages_until([&] { return count() == 1; }, std::chrono::seconds(10)));
}

TEST(SingleInstanceNames, RefusesIdentifiersThatLeaveTheNamespace) {
  for (const char* bad : {"", "a\\b", "a/b", "Global:x"}) {
    PipeSingleInstance instance(bad);
    EXPECT_FALSE(instance.acquire({}, nullptr)) << bad;
  }
}

TEST(HandoverMessages, DecodeOnlyWellFormedMessages) {
  const SingleInstance::Handover handover{{"--background", "é"}, "C:\\Users\\x"};
  auto decoded = decode_handover(encode_handover(handover));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->args, handover.args);
  EXPECT_EQ(decoded->cwd, handover.cwd);
  for (const char* bad : {"", "[]", "{\"args\":[1],\"cwd\":\"\"}", "{\"args\":[],\"cwd\":1}", "{\"args\":[]}",
                          "{\"args\":[],\"cwd\":\"\",\"cwd\":\"x\"}"}) {
    EXPECT_FALSE(decode_handover(bad)) << bad;
  }
}

class InstallerStart : public ::testing::Test {
 protected:
  TempFolder folder;
  Bytes installer_bytes() {
    auto bytes = read_file_capped(beside_me(KADREL_RECORD_ARGS_EXE), 64 * 1024 * 1024);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : Bytes();
  }
};

TEST_F(InstallerStart, StagesInAPrivateNewFolderAndStartsTheProgramWithThePassiveArgument) {
  const std::filesystem::path record = folder.path() / "arguments.txt";
  ::SetEnvironmentVariableW(L"KADREL_RECORD_FILE", record.wstring().c_str());
  // An inheritable handle of ours, whose value the started program checks.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle marker(::CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  ASSERT_TRUE(marker);
  ::SetEnvironmentVariableW(L"KADREL_MARKER_HANDLE",
                            std::to_wstring(reinterpret_cast<std::uintptr_t>(marker.get())).c_str());

  WindowsInstallerLauncher launcher(folder.path());
  auto program = launcher.stage(installer_bytes(), "Tuvik Kadrel Recette setup 0.4.0.exe");
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(program->parent_path().parent_path(), folder.path());
  EXPECT_TRUE(program->parent_path().filename().string().starts_with("tuvik-kadrel-update-"));
  EXPECT_EQ(launcher.command_line(*program),
            L"\"" + program->wstring() + L"\" /P");

  auto started = launcher.start_detached(*program);
  ASSERT_TRUE(started) << started.error();
  const Finished finished = wait_for(started->get(), std::chrono::seconds(30));
  ::SetEnvironmentVariableW(L"KADREL_RECORD_FILE", nullptr);
  ::SetEnvironmentVariableW(L"KADREL_MARKER_HANDLE", nullptr);
  ASSERT_TRUE(finished.ended);
  EXPECT_EQ(finished.code, 0U);
  EXPECT_EQ(test::windows::read_text(record), narrow(program->wstring()) + "\n/P\nclean\n");

  // Another stage never reuses a folder.
  auto other = launcher.stage(installer_bytes(), "Tuvik Kadrel Recette setup 0.4.0.exe");
  ASSERT_TRUE(other);
  EXPECT_NE(other->parent_path(), program->parent_path());
}

TEST_F(InstallerStart, RefusesFileNamesThatLeaveTheFolderAndStartsNothingMissing) {
  WindowsInstallerLauncher launcher(folder.path());
  for (const char* bad : {"", ".", "..", "..\\up.exe", "a/b.exe", "C:x.exe", "setup.exe:stream", "trailing.",
                          "line\nbreak.exe"}) {
    EXPECT_FALSE(launcher.stage(as_bytes("MZ"), bad)) << bad;
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  auto started = launcher.start_detached(folder.path() / "absent.exe");
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("installer not started")) << started.error();
}

}  // namespace
}  // namespace kadrel::platform::windows_desktop
