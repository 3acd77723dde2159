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

// Report dialog: template, icons and controls.
#define IDD_REPORT                131
#define IDI_BR_APP                128
#define IDI_BR_REPORT             129
#define IDI_BR_ARROW_RIGHT        158
#define IDI_BR_ARROW_DOWN         159
#define IDC_BR_ACCOUNT_LABEL      1002
#define IDC_BR_ACCOUNT            1003
#define IDC_BR_TIP1               1006
#define IDC_BR_FILE_LIST          1010
#define IDC_BR_HASH_LABEL         1012
#define IDC_BR_HASH               1016
#define IDC_BR_ERROR_INFO         1017
#define IDC_BR_TIP2               1019
#define IDC_BR_UPDATE_CHECK       1020
#define IDC_BR_UPPER_LINE         1021
#define IDC_BR_LOWER_LINE         1022
#define IDC_BR_UNUSED_EDIT        1025
#define IDC_BR_PROGRAM_ICON       1049
#define IDC_BR_SEND               1050
#define IDC_BR_RESTART            1051
#define IDC_BR_REASON             1053
#define IDC_BR_ARROW              1056
#define IDC_BR_PRIVACY            1057
