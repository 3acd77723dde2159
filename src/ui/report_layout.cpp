/*
 * Computes the dialog's rows from top to bottom with one running y, so an optional row pushes down
 * what follows it. ComputeReportLayout records rows through Place and Hide, and the last y gives
 * the client height.
 */
#include "ui/report_layout.h"

#include <windows.h>

#include <algorithm>

#include "resources/resource.h"

// The pointer leads into the vector, so it holds only while that vector is left unchanged.
const ReportLayoutPlace* ReportLayout::Find(int id) const {
  for (const auto& place : places)
    if (place.id == id) return &place;
  return nullptr;
}

namespace {

// Overwrites an existing entry rather than adding a second, which lets a default be placed first
// and corrected later.
void Place(ReportLayout& layout, int id, int top, bool shown = true) {
  for (auto& place : layout.places) {
    if (place.id == id) {
      place.top = top;
      place.shown = shown;
      return;
    }
  }
  layout.places.push_back({id, top, shown});
}

// Keeps an entry marked as not shown; with no entry the dialog would leave the control as it was.
void Hide(ReportLayout& layout, int id) { Place(layout, id, 0, false); }

}  // namespace

// With all options off the rows fall at 38, 43, 62, 77, 127, 142 and 147, giving a client height
// of 163; the file list adds 47.
ReportLayout ComputeReportLayout(const ReportLayoutInput& in) {
  ReportLayout layout;
  Place(layout, IDC_BR_TIP1, 15);
  int y = 28;
  if (in.hasUpdateMsg) {
    Place(layout, IDC_BR_TIP1, 12);
    y = in.msgHeight + 25;
  }
  if (in.hasUpdateCheck) {
    Place(layout, IDC_BR_TIP1, 12);
    y = in.hasUpdateMsg ? in.msgHeight + 25 : 25;
    Place(layout, IDC_BR_UPDATE_CHECK, y);
    y += 10;
  } else {
    Hide(layout, IDC_BR_UPDATE_CHECK);
  }
  y += 10;
  Place(layout, IDC_BR_PROGRAM_ICON, std::max(0, y / 2 - 15));
  Place(layout, IDC_BR_UPPER_LINE, y);
  y += 5;
  Place(layout, IDC_BR_TIP2, y);
  Place(layout, IDC_BR_PRIVACY, y);
  y += 19;
  Place(layout, IDC_BR_SEND, y);
  y += 13;
  if (in.askAccount) {
    Place(layout, IDC_BR_ACCOUNT, y);
    Place(layout, IDC_BR_ACCOUNT_LABEL, y + 2);
    y += 15;
  } else {
    Hide(layout, IDC_BR_ACCOUNT);
    Hide(layout, IDC_BR_ACCOUNT_LABEL);
  }
  y += 2;
  Place(layout, IDC_BR_REASON, y);
  y += 50;
  for (int id : {IDC_BR_HASH, IDC_BR_HASH_LABEL, IDC_BR_ARROW, IDC_BR_ERROR_INFO})
    Place(layout, id, y);
  y += 15;
  if (in.showDetail) {
    Place(layout, IDC_BR_FILE_LIST, y);
    y += 47;
  } else {
    Hide(layout, IDC_BR_FILE_LIST);
  }
  Place(layout, IDC_BR_LOWER_LINE, y);
  y += 5;
  Place(layout, IDC_BR_RESTART, y);
  Place(layout, IDOK, y);
  layout.clientHeight = y + 16;
  return layout;
}
