// qv_lock_probe: whether a launcher holds the suite update lock now (exit 0) or not (exit 1), so
// that a test knows when an update attempt has ended.
#include <windows.h>

#include "launcher/update_windows.hpp"

int main() {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, launcher::suiteUpdateMutex);
  if (mutex == nullptr) return 1;
  CloseHandle(mutex);
  return 0;
}
