/*
 * Feeds the lazy loader-list walk from the page cache's own reader.
 */
#include "analysis/target_process.h"

namespace br {

TargetProcess::TargetProcess(HANDLE process)
    : process_(process), cache_(process), reader_(cache_.AsReadMemory()) {}

const LoaderList& TargetProcess::Modules() {
  // Tests the count, not the list, so an empty result is kept too.
  if (loaderWalks_ == 0) {
    modules_ = ReadLoaderList(process_, reader_);
    ++loaderWalks_;
  }
  return modules_;
}

}  // namespace br
