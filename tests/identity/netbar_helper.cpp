// A process that only exists to be seen: the internet-cafe tests start copies of it
// under names from the process table. It ends by itself with its test, or after two
// minutes, in case the test could not end it.
#include <windows.h>

#include "support/test_util.h"

int wmain() {
  br_test::WaitWhileParentRuns(120000);
  return 0;
}
