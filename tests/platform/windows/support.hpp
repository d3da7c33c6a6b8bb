#pragma once
// Shared pieces of the Windows tests: a private folder, file reads, and the helper programs.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/windows/wide.hpp"

namespace kadrel::test::windows {

// A new folder under the user's temporary folder, removed with what it holds.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, const std::string& text);

// A program built beside the running test.
std::filesystem::path beside_me(const char* file_name);

// Dispatches this thread's messages until `done` holds or the time is up; true when it held.
bool pump_messages_until(const std::function<bool()>& done, std::chrono::milliseconds patience);

// Starts a program with the command line "<program>" <arguments>; null when it cannot start.
platform::windows_desktop::OwnedHandle start(const std::filesystem::path& program, const std::wstring& arguments);

struct Finished {
  bool ended = false;
  DWORD code = STILL_ACTIVE;
};

// Waits at most `patience` for a process, pumping this thread's messages meanwhile; kills it
// when the time is up.
Finished wait_for(HANDLE process, std::chrono::milliseconds patience);

// True when the tests run under Wine rather than Windows.
bool under_wine();

// True when this process runs as an administrator (elevated, under UAC).
bool running_as_administrator();

// A name nobody else uses in this run.
std::string unique_name(const std::string& stem);

}  // namespace kadrel::test::windows
