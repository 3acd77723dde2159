// A process that only exists to be seen: the internet-cafe tests start copies of it
// under names from the process table. It ends by itself after two minutes in case
// its test could not end it.
#include <windows.h>

int wmain() {
  Sleep(120000);
  return 0;
}
