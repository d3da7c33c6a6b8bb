// Holds the Wine session of the Windows tests open: CTest starts it before them with its output
// sent away from CTest (cmake/wine-session.sh), so that Wine's own processes, which the first
// program of a prefix starts and which outlive it, hold that output and not a test's. It writes
// the file named by its argument once it runs, then waits; the server's stop after the last
// test ends it, and it ends by itself after 15 minutes whatever happens.
#include <windows.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  HANDLE ready = ::CreateFileA(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 1;
  ::CloseHandle(ready);
  ::Sleep(15 * 60 * 1000);
  return 0;
}
