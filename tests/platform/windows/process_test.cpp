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
using test::windows::Finished;
using test::windows::start;
using test::windows::wait_for;
using test::windows::pump_messages_until;
using test::windows::TempFolder;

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
  const Finished finished = wait_for(second.get(), std::chrono::seconds(120));
  ASSERT_TRUE(finished.ended) << "the second start did not end";
  EXPECT_EQ(finished.code, 0U);
  ASSERT_TRUE(pump_messages_until([&] { return count() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(received[0].args, (std::vector<std::string>{"--background", "open"}));
  EXPECT_EQ(received[0].cwd, "C:\\travail");

  // The first instance goes on serving: a second hand-over from this process is delivered too.
  PipeSingleInstance again(identifier);
  auto handed = again.acquire({{"Notifications"}, "D:\\"}, nullptr);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_FALSE(*handed);
  ASSERT_TRUE(pump_messages_until([&] { return count() == 2; }, std::chrono::seconds(60)));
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
  ASSERT_TRUE(pump_messages_until([&] { return count() == 1; }, std::chrono::seconds(60)));
}

TEST_F(SingleInstanceHandover, ASecondStartOutwaitsAClientThatHoldsThePipeWithoutWriting) {
  PipeSingleInstance first(identifier);
  auto acquired = first.acquire({{}, "C:\\"}, collect());
  ASSERT_TRUE(acquired && *acquired);
  auto name = first.pipe_name();
  ASSERT_TRUE(name);
  // A process of this user connects and writes nothing: the first instance serves one client at
  // a time and gives it its whole time before it lets it go.
  ASSERT_TRUE(::WaitNamedPipeW(name->c_str(), 5000)) << windows_error_text(::GetLastError());
  OwnedHandle squatter(::CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(squatter) << windows_error_text(::GetLastError());
  OwnedHandle blocked(::CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_FALSE(blocked);
  ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

  OwnedHandle second = start(beside_me(KADREL_SECOND_START_EXE), widen(identifier) + L" Notifications");
  ASSERT_TRUE(second);
  const Finished finished = wait_for(second.get(), std::chrono::seconds(120));
  ASSERT_TRUE(finished.ended) << "the second start did not end";
  EXPECT_EQ(finished.code, 0U) << "the second start gave up while the pipe was held";
  ASSERT_TRUE(pump_messages_until([&] { return count() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(received[0].args, std::vector<std::string>{"Notifications"});
}

TEST_F(SingleInstanceHandover, AReleasedInstanceLetsAnotherStartBeFirstAndIsTakenBack) {
  PipeSingleInstance first(identifier);
  auto acquired = first.acquire({{}, "C:\\"}, collect());
  ASSERT_TRUE(acquired && *acquired);
  first.release();
  {
    // Meanwhile another start is the first, and lets go when it ends: the released one does
    // not take its place back while it runs.
    PipeSingleInstance other(identifier);
    auto other_first = other.acquire({}, nullptr);
    ASSERT_TRUE(other_first) << other_first.error();
    EXPECT_TRUE(*other_first);
    first.take_back();
    PipeSingleInstance third(identifier);
    auto handed = third.acquire({{"à l’autre"}, "C:\\"}, nullptr);
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_FALSE(*handed);
  }
  pump_messages_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(count(), 0U) << "the released instance was handed a start meant for the other one";

  first.release();
  first.take_back();
  PipeSingleInstance again(identifier);
  auto handed = again.acquire({{"retour"}, "C:\\"}, nullptr);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_FALSE(*handed) << "taken back, the instance is the first again";
  ASSERT_TRUE(pump_messages_until([&] { return count() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(received[0].args, std::vector<std::string>{"retour"});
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
  std::filesystem::path record = folder.path() / "arguments.txt";
  void SetUp() override { ::SetEnvironmentVariableW(L"KADREL_RECORD_FILE", record.wstring().c_str()); }
  void TearDown() override {
    for (const wchar_t* name : {L"KADREL_RECORD_FILE", L"KADREL_MARKER_HANDLE", L"KADREL_HELD_INSTANCE"}) {
      ::SetEnvironmentVariableW(name, nullptr);
    }
  }
  Bytes installer_bytes() {
    auto bytes = read_file_capped(beside_me(KADREL_RECORD_ARGS_EXE), 64 * 1024 * 1024);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : Bytes();
  }
  // What the stand-in installer wrote, once it has (it ends right after).
  std::string recorded() {
    pump_messages_until([&] { return std::filesystem::exists(record); }, std::chrono::seconds(120));
    return test::windows::read_text(record);
  }
};

TEST_F(InstallerStart, StagesInAPrivateNewFolderAndStartsTheProgramWithThePassiveArgument) {
  // An inheritable handle of ours, which the started program sets if it holds it.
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
  EXPECT_EQ(launcher.parameters(), L"/P");

  auto started = launcher.start_detached(*program);
  ASSERT_TRUE(started) << started.error();
  const Finished finished = wait_for(started->get(), std::chrono::seconds(120));
  ASSERT_TRUE(finished.ended);
  EXPECT_EQ(finished.code, 0U);
  EXPECT_EQ(recorded(), narrow(program->wstring()) + "\n/P\n");
  EXPECT_EQ(::WaitForSingleObject(marker.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "a handle of ours went with it";

  // Another stage never reuses a folder.
  auto other = launcher.stage(installer_bytes(), "Tuvik Kadrel Recette setup 0.4.0.exe");
  ASSERT_TRUE(other);
  EXPECT_NE(other->parent_path(), program->parent_path());
}

TEST_F(InstallerStart, ArgumentsReachTheInstallerWholeThroughTheShell) {
  const std::vector<std::string> arguments{"/P", "C:\\Program Files\\Tuvik Kadrel\\", "dit \"oui\"", "&calc",
                                           "%PATH%", "a^b|c"};
  WindowsInstallerLauncher launcher(folder.path(), arguments);
  auto program = launcher.stage(installer_bytes(), "setup.exe");
  ASSERT_TRUE(program) << program.error();
  auto started = launcher.start_detached(*program);
  ASSERT_TRUE(started) << started.error();
  const Finished finished = wait_for(started->get(), std::chrono::seconds(120));
  ASSERT_TRUE(finished.ended);
  EXPECT_EQ(finished.code, 0U);
  // No command interpreter read them: nothing was expanded, joined or run.
  std::string expected = narrow(program->wstring()) + "\n";
  for (const auto& argument : arguments) expected += argument + "\n";
  EXPECT_EQ(recorded(), expected);
}

TEST_F(InstallerStart, TheHandOverLetsTheSingleInstanceGoBeforeTheInstallerStartsThenEnds) {
  const std::string identifier = test::windows::unique_name("example.tuvik.kadrel.recette.handover");
  ::SetEnvironmentVariableW(L"KADREL_HELD_INSTANCE", widen(identifier).c_str());
  const std::filesystem::path note = folder.path() / "note.txt";
  OwnedHandle hand_over = start(beside_me(KADREL_HAND_OVER_EXE),
                                widen(identifier) + L" \"" + beside_me(KADREL_RECORD_ARGS_EXE).wstring() + L"\" \"" +
                                    folder.path().wstring() + L"\" \"" + note.wstring() + L"\"");
  ASSERT_TRUE(hand_over);
  const Finished finished = wait_for(hand_over.get(), std::chrono::seconds(120));
  ASSERT_TRUE(finished.ended) << "the hand-over did not end the process";
  EXPECT_EQ(finished.code, 0U);
  const std::string text = recorded();
  EXPECT_TRUE(text.ends_with("\n/P\ninstance free\n")) << text;
  EXPECT_NE(text.find("Tuvik Kadrel Recette setup.exe\n"), std::string::npos) << text;
  EXPECT_EQ(test::windows::read_text(note), "installer not started\n") << "let go only after the installer started";

  // Nothing of the ended instance is left: the next start is the first.
  PipeSingleInstance next(identifier);
  auto first = next.acquire({}, nullptr);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
}

// Notes what the hand-over let go and took back, and whether the single instance was free
// when the installer was about to start.
class NotedResource final : public HeldResource {
 public:
  NotedResource(std::vector<std::string>& notes, std::string identifier)
      : notes_(notes), identifier_(std::move(identifier)) {}
  void release() override {
    const std::wstring mutex_name = L"Local\\" + widen(identifier_) + L".instance";
    OwnedHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, mutex_name.c_str()));
    notes_.push_back(mutex ? "release, instance held" : "release, instance free");
  }
  void take_back() override { notes_.push_back("take back"); }

 private:
  std::vector<std::string>& notes_;
  std::string identifier_;
};

TEST_F(InstallerStart, AnInstallerThatCannotStartGivesBackWhatWasLetGoAndLeavesNoFile) {
  ASSERT_TRUE(adopt_ui_thread());
  const std::string identifier = test::windows::unique_name("example.tuvik.kadrel.recette.failed");
  std::vector<SingleInstance::Handover> delivered;
  PipeSingleInstance instance(identifier);
  auto first = instance.acquire({}, [&](SingleInstance::Handover handover) { delivered.push_back(handover); });
  ASSERT_TRUE(first && *first);
  std::vector<std::string> notes;
  NotedResource noted(notes, identifier);

  WindowsInstallerLauncher launcher(folder.path());
  launcher.release_before_start({&instance, &noted});
  // Bytes that are no program: the shell refuses to start them.
  auto refused = launcher.launch_and_exit(as_bytes("ceci n’est pas un programme"), "setup.exe");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("installer not started")) << refused.error();
  EXPECT_EQ(notes, (std::vector<std::string>{"release, instance free", "take back"}));
  EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << "the staged installer was left behind";

  // The program goes on as the first instance.
  PipeSingleInstance second(identifier);
  auto handed = second.acquire({{"encore"}, "C:\\"}, nullptr);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_FALSE(*handed);
  ASSERT_TRUE(pump_messages_until([&] { return delivered.size() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(delivered[0].args, std::vector<std::string>{"encore"});

  // A name the shell would not start as a program is refused before anything is let go.
  notes.clear();
  EXPECT_FALSE(launcher.launch_and_exit(installer_bytes(), "setup.cmd"));
  EXPECT_TRUE(notes.empty());
}

TEST_F(InstallerStart, RefusesFileNamesThatLeaveTheFolderOrAreNoProgramAndStartsNothingMissing) {
  WindowsInstallerLauncher launcher(folder.path());
  for (const char* bad : {"", ".", "..", "..\\up.exe", "a/b.exe", "C:x.exe", "setup.exe:stream", "trailing.",
                          "line\nbreak.exe", "setup", "setup.cmd", "setup.bat", "setup.msi", "setup.exe.lnk",
                          "setup.exe ", ".exe", "setup.ex"}) {
    EXPECT_FALSE(launcher.stage(as_bytes("MZ"), bad)) << bad;
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  auto accepted = launcher.stage(as_bytes("MZ"), "SETUP.EXE");
  EXPECT_TRUE(accepted) << "the extension's case is the file system's";
  auto started = launcher.start_detached(folder.path() / "absent.exe");
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("installer not started")) << started.error();
}

}  // namespace
}  // namespace kadrel::platform::windows_desktop
