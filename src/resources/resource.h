// Resource ids of BugReport.exe, shared by the .rc sources and the C++ code.
// Plain #defines only: windres reads this file through its preprocessor.
#pragma once

// String table (language 2052). The numbers are fixed: GetString maps its BR_ keys
// onto them.
#define IDS_BR_APP_TITLE          100
#define IDS_BR_INVALIDCMDLINE     101
#define IDS_BR_DETAIL_SHOW        102
#define IDS_BR_DETAIL_HIDE        103
#define IDS_BR_FAIL_EXIT          104
#define IDS_BR_SERVER_URL         105
#define IDS_BR_SEND_FAIL          106
#define IDS_BR_TIP1               107
#define IDS_BR_HELP               108
#define IDS_BR_CONTACT1           109
#define IDS_BR_SEND               110
#define IDS_BR_RESTART            111
#define IDS_BR_ASSIST             112
#define IDS_BR_NUVOACOUNT         113
#define IDS_BR_CONTACT2           114
#define IDS_BR_REASON             115
#define IDS_BR_OK                 116
#define IDS_BR_ERROR_INFO         117
#define IDS_BR_HASH1              118
#define IDS_BR_UPDATE_FOR_BUG     119
#define IDS_BR_CTDOWNLOAD_FOR_BUG 120
#define IDS_BR_TIP2               121
#define IDS_BR_INPUTACCOUNT       122
#define IDS_BR_YES                123
#define IDS_BR_NO                 124
#define IDS_BR_DMPING             125
#define IDS_BR_HASH2              126
#define IDS_BR_PRIVACY_LICENSE    127
#define IDS_BR_UPDATE_TITLE       140

// Full-dump progress window: template, icon, animation and controls.
#define IDD_MESSAGE               137
#define IDI_BR_MESSAGE            138
#define IDR_BR_PROGRESS_GIF       134
#define IDC_BR_MESSAGE_TEXT       1014
#define IDC_BR_MESSAGE_ICON       1055
