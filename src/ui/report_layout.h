// Vertical layout of the report dialog as a pure function of what it shows.
//
// Positions are top edges in dialog units; the dialog maps them to pixels and moves
// its controls there. Kept apart from the window so the rules can be checked alone.
#pragma once

#include <vector>

struct ReportLayoutInput {
  bool hasUpdateMsg = false;    // the server's bold message is painted
  bool hasUpdateCheck = false;  // the repair check box carries the server's text
  bool askAccount = false;      // the account label and box are shown
  bool showDetail = false;      // the file list is shown
  int msgHeight = 0;            // height of the painted message, dialog units
};

struct ReportLayoutPlace {
  int id;     // control id
  int top;    // top edge in dialog units; meaningless when hidden
  bool shown;
};

struct ReportLayout {
  // Every control the layout touches, in the order it is placed; a control placed
  // twice appears once with its final place.
  std::vector<ReportLayoutPlace> places;
  int clientHeight = 0;  // dialog units

  // The place of `id`, or null when the layout does not touch it.
  const ReportLayoutPlace* Find(int id) const;
};

ReportLayout ComputeReportLayout(const ReportLayoutInput& input);
