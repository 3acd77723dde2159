// The report dialog's vertical layout rules, without a window.
#include <gtest/gtest.h>
#include <windows.h>

#include "resources/resource.h"
#include "ui/report_layout.h"

namespace {

// A failed check here is non-fatal, so the test carries on with the remaining controls. A missing
// place returns -1 because reading through the null pointer would crash the run; a place that
// exists but is hidden still returns its top after the failure is recorded.
int Top(const ReportLayout& layout, int id) {
  const ReportLayoutPlace* place = layout.Find(id);
  EXPECT_NE(place, nullptr) << id;
  if (!place) return -1;
  EXPECT_TRUE(place->shown) << id;
  return place->top;
}

// A control missing from the layout answers false, so EXPECT_TRUE(Hidden(...)) fails for it
// instead of passing on a lookup that found nothing.
bool Hidden(const ReportLayout& layout, int id) {
  const ReportLayoutPlace* place = layout.Find(id);
  return place && !place->shown;
}

struct Case {
  const char* name;
  ReportLayoutInput input;
  // The shifts add up across the rows: the account row moves reason from 77 to 92, and the list
  // moves lowerLine from 142 to 189. With both, lowerLine is 142 + 15 + 47 = 204. In every row
  // icon is (upperLine - 30) / 2 rounded down, such as (57 - 30) / 2 = 13.
  int tip1, icon, upperLine, tip2, send, account, reason, hashRow, list, lowerLine, okRow, height;
  // The last input number pushes this down: 25 when it is 0, 25 + 14 = 39 when it is 14.
  int check;  // -1 hidden
};

// account / list columns: -1 when hidden.
const Case kCases[] = {
    {"plain", {}, 15, 4, 38, 43, 62, -1, 77, 127, -1, 142, 147, 163, -1},
    {"account", {false, false, true, false, 0}, 15, 4, 38, 43, 62, 75, 92, 142, -1, 157, 162, 178, -1},
    {"file list", {false, false, false, true, 0}, 15, 4, 38, 43, 62, -1, 77, 127, 142, 189, 194, 210, -1},
    {"account and list", {false, false, true, true, 0}, 15, 4, 38, 43, 62, 75, 92, 142, 157, 204, 209, 225, -1},
    {"check text only", {false, true, false, false, 0}, 12, 7, 45, 50, 69, -1, 84, 134, -1, 149, 154, 170, 25},
    {"message only, 2 lines", {true, false, false, false, 22}, 12, 13, 57, 62, 81, -1, 96, 146, -1, 161, 166, 182, -1},
    {"message and check, 1 line", {true, true, false, false, 14}, 12, 14, 59, 64, 83, -1, 98, 148, -1, 163, 168, 184, 39},
    {"message before its first paint", {true, true, false, false, 0}, 12, 7, 45, 50, 69, -1, 84, 134, -1, 149, 154, 170, 25},
};

TEST(ReportLayout, PlacesEveryControlByTheRunningY) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReportLayout layout = ComputeReportLayout(c.input);
    EXPECT_EQ(Top(layout, IDC_BR_TIP1), c.tip1);
    EXPECT_EQ(Top(layout, IDC_BR_PROGRAM_ICON), c.icon);
    EXPECT_EQ(Top(layout, IDC_BR_UPPER_LINE), c.upperLine);
    EXPECT_EQ(Top(layout, IDC_BR_TIP2), c.tip2);
    EXPECT_EQ(Top(layout, IDC_BR_PRIVACY), c.tip2);
    EXPECT_EQ(Top(layout, IDC_BR_SEND), c.send);
    // A negative expectation selects the hidden check, since Top would record a failure for a
    // control that is not shown.
    if (c.account < 0) {
      EXPECT_TRUE(Hidden(layout, IDC_BR_ACCOUNT));
      EXPECT_TRUE(Hidden(layout, IDC_BR_ACCOUNT_LABEL));
    } else {
      EXPECT_EQ(Top(layout, IDC_BR_ACCOUNT), c.account);
      EXPECT_EQ(Top(layout, IDC_BR_ACCOUNT_LABEL), c.account + 2);
    }
    EXPECT_EQ(Top(layout, IDC_BR_REASON), c.reason);
    for (int id : {IDC_BR_HASH, IDC_BR_HASH_LABEL, IDC_BR_ARROW, IDC_BR_ERROR_INFO})
      EXPECT_EQ(Top(layout, id), c.hashRow) << id;
    if (c.list < 0) {
      EXPECT_TRUE(Hidden(layout, IDC_BR_FILE_LIST));
    } else {
      EXPECT_EQ(Top(layout, IDC_BR_FILE_LIST), c.list);
    }
    if (c.check < 0) {
      EXPECT_TRUE(Hidden(layout, IDC_BR_UPDATE_CHECK));
    } else {
      EXPECT_EQ(Top(layout, IDC_BR_UPDATE_CHECK), c.check);
    }
    EXPECT_EQ(Top(layout, IDC_BR_LOWER_LINE), c.lowerLine);
    EXPECT_EQ(Top(layout, IDC_BR_RESTART), c.okRow);
    EXPECT_EQ(Top(layout, IDOK), c.okRow);
    EXPECT_EQ(layout.clientHeight, c.height);
  }
}

}  // namespace
