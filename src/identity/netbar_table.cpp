/*
 * Holds the process names to look for, split into one list per first letter, and hands out the
 * list for a given letter. The lookup walks a list until the entry with a null name, so every list
 * must end with one. An entry's position appears in the result text; inserting, removing or
 * sorting entries therefore changes what existing hits report, whereas a new entry just before the
 * terminator leaves the others alone. A name has to stand in the list of its own first letter, or
 * it is never compared.
 */
#include "identity/netbar_table.h"

namespace br {
namespace {

// F: enabled; C: the company text must be in the CompanyName; S: the first sighting
// of any S entry does not count.
constexpr uint32_t F = kNetBarEnabled;
// Entries of this kind need a company text: with a null one the check returns false, and the entry
// could never be confirmed.
constexpr uint32_t FC = kNetBarEnabled | kNetBarCheckCompany;
// The flag set by a first sighting is shared by every list, so two different programs of this
// kind, or two processes of the same one, confirm each other.
constexpr uint32_t FS = kNetBarEnabled | kNetBarSecondSighting;

// Positions count from 0, so ap.exe is reported as "a2"; seen alone, it gives "a2;10".
const NetBarEntry kList_a[] = {
    {F, L"adsec.exe", nullptr},
    {F, L"annexpro.exe", nullptr},
    {FS, L"ap.exe", nullptr},
    {0, nullptr, nullptr},
};
// A company text on a plain enabled entry is not consulted. For example, barclientview.exe is
// confirmed by its name alone and gives "b3;20".
const NetBarEntry kList_b[] = {
    {F, L"barclient.exe", nullptr},
    {F, L"barclientsafecenter.exe", nullptr},
    {F, L"barclienttask.exe", nullptr},
    {F, L"barclientview.exe", L"顺网"},
    {F, L"barmonitor.exe", nullptr},
    {F, L"baronline.exe", L"Goyoo"},
    {F, L"barsyncclient.exe", nullptr},
    {F, L"barupdate.exe", nullptr},
    {F, L"bcipfilter.exe", nullptr},
    {F, L"bqlclient.exe", L"他山网络"},
    {0, nullptr, nullptr},
};
// All three kinds occur here. If clientid.exe runs but its company does not fit, it adds "c3" and
// 10 points and the walk goes on. When clisvc.exe is followed by cltctrl.exe, the result is
// "c8c10;30", so an index can have two digits.
const NetBarEntry kList_c[] = {
    {FC, L"cfgcli.exe", L"智多"},
    {F, L"cguardbar.exe", nullptr},
    {F, L"client_foundation.exe", nullptr},
    {FC, L"clientid.exe", L"网新"},
    {F, L"clientofwatcher.exe", nullptr},
    {FC, L"clientpatch.exe", L"顺网"},
    {F, L"clientprobe.exe", nullptr},
    {F, L"clientwbgg.exe", nullptr},
    {FS, L"clisvc.exe", nullptr},
    {F, L"clsmn.exe", L"吉胜科技"},
    {FS, L"cltctrl.exe", nullptr},
    {F, L"cnetbarclient.exe", nullptr},
    {F, L"crossbar.exe", nullptr},
    {F, L"cvnclient.exe", nullptr},
    {F, L"cvncmonitor.exe", nullptr},
    {0, nullptr, nullptr},
};
// Whole names are compared, so desk.exe does not catch desksafe.exe or deskside.exe, and entries
// sharing a beginning may stand in any order.
const NetBarEntry kList_d[] = {
    {FC, L"desk.exe", L"网管之家"},
    {F, L"desksafe.exe", nullptr},
    {F, L"deskside.exe", L"Century NetWork Technology"},
    {F, L"dismanager.exe", L"任子行"},
    {F, L"drvanti.exe", L"Sunward Information Technology"},
    {F, L"drvdefender.exe", nullptr},
    {0, nullptr, nullptr},
};
// Two running copies of entry.exe are enough for a confirmation: the first sets the flag, the
// second finds it set, giving "e5e5;30".
const NetBarEntry kList_e[] = {
    {F, L"ebclnt.exe", L"网恒文化传播"},
    {F, L"emsbt2clisvr.exe", L"Goyoo"},
    {F, L"emsclient.exe", L"网圣信息"},
    {F, L"enclient.exe", nullptr},
    {F, L"enclientass.exe", nullptr},
    {FS, L"entry.exe", nullptr},
    {F, L"evodkey.exe", nullptr},
    {F, L"extensionclient.exe", L"盛天网络"},
    {F, L"eyoorun.exe", L"Century NetWork Technology CO., Ltd."},
    {F, L"eyqr.exe", L"盛天网络"},
    {F, L"eyuscore.exe", L"盛天网络"},
    {0, nullptr, nullptr},
};
// Each entry counts by name alone, so the first process found from this list ends the walk.
const NetBarEntry kList_f[] = {
    {F, L"fgzngu.exe", L"网恒文化传播"},
    {F, L"formdock.exe", nullptr},
    {F, L"frm_userdisk.exe", nullptr},
    {F, L"frontierlauncher.exe", nullptr},
    {F, L"fysysclient.exe", nullptr},
    {0, nullptr, nullptr},
};
// The search is linear and does not rely on sorting: gfrunner.exe stands before gfclient.exe, and
// these places fix their indexes at 3 and 4.
const NetBarEntry kList_g[] = {
    {FS, L"gamead.exe", nullptr},
    {F, L"gamebt.exe", L"网升科技"},
    {FC, L"gamemenu.exe", L"Netzonesoft"},
    {F, L"gfrunner.exe", nullptr},
    {F, L"gfclient.exe", nullptr},
    {0, nullptr, nullptr},
};
const NetBarEntry kList_h[] = {
    {F, L"hardwareinfo.exe", nullptr},
    {F, L"herollq.exe", L"光音网视"},
    {F, L"hintclient.exe", L"Hintsoft"},
    {F, L"hintcount.exe", nullptr},
    {F, L"hintdiskless.exe", nullptr},
    {F, L"hintfilter02.exe", nullptr},
    {F, L"hintkl.exe", nullptr},
    {F, L"hintwh.exe", nullptr},
    {F, L"hxdrun.exe", L"Netzonesoft"},
    {F, L"hxdsvc.exe", nullptr},
    {0, nullptr, nullptr},
};
// The company comparison is a case-sensitive substring search, so the short text for ids.exe fits
// a longer company name containing those two capitals next to each other, but not lower-case ones.
const NetBarEntry kList_i[] = {
    {F, L"i8deskclisvr.exe", L"Goyoo"},
    {F, L"i8gylive.exe", L"Goyoo"},
    {F, L"i8gylivecli.exe", L"Goyoo"},
    {F, L"i8safe.exe", L"Goyoo"},
    {F, L"icafebrige.exe", L"万象"},
    {FC, L"ids.exe", L"HS"},
    {F, L"interceptdog.exe", L"雪落孤草"},
    {0, nullptr, nullptr},
};
const NetBarEntry kList_j[] = {
    {F, L"jknbms.exe", nullptr},
    {F, L"jtclient.exe", nullptr},
    {FS, L"jw.exe", nullptr},
    {0, nullptr, nullptr},
};
// Both conditional kinds stand side by side: kclient.exe depends on the shared sighting flag,
// kmenuex.exe only on its own company text.
const NetBarEntry kList_k[] = {
    {FS, L"kclient.exe", nullptr},
    {F, L"khcore.exe", L"Kungho Technology"},
    {F, L"killghost.exe", nullptr},
    {FC, L"kmenuex.exe", L"拾三意强者"},
    {0, nullptr, nullptr},
};
const NetBarEntry kList_l[] = {
    {F, L"lbsclient.exe", L"蓝宝石软件"},
    {F, L"lockpage.exe", nullptr},
    {0, nullptr, nullptr},
};
// A company entry ignores the sighting flag. With mainpro.exe first and then a menu.exe of another
// company, the result is "m0m1;20": two sightings of 10 each, and no confirmation.
const NetBarEntry kList_m[] = {
    {FS, L"mainpro.exe", nullptr},
    {FC, L"menu.exe", L"盛天"},
    {F, L"menucore.exe", L"Hintsoft Co.,LTD."},
    {FC, L"monitor.exe", L"网恒"},
    {F, L"mzdclient.exe", nullptr},
    {F, L"mzdrunclient.exe", nullptr},
    {0, nullptr, nullptr},
};
const NetBarEntry kList_n[] = {
    {F, L"nbclient.exe", nullptr},
    {F, L"net_barclient.exe", L"盛天网络"},
    {F, L"netbar.exe", nullptr},
    {F, L"netbarclient.exe", nullptr},
    {F, L"netbarie.exe", L"www.example.com"},
    {F, L"noticeproj.exe", L"E-yoo"},
    {F, L"nsdominated.exe", nullptr},
    {F, L"nsdominatsd.exe", L"E-yoo"},
    {F, L"ntwksvr.exe", nullptr},
    {F, L"nxpauxsvc.exe", nullptr},
    {F, L"nxprun.exe", L"Netzonesoft"},
    {0, nullptr, nullptr},
};
// If online.exe runs under a different company, it still leaves "o1" and 10 points in the result.
const NetBarEntry kList_o[] = {
    {F, L"otguarder.exe", nullptr},
    {FC, L"online.exe", L"网吧"},
    {0, nullptr, nullptr},
};
const NetBarEntry kList_p[] = {
    {F, L"partyclient.exe", nullptr},
    {F, L"peyoorun.exe", nullptr},
    {F, L"pgclient.exe", nullptr},
    {F, L"phonewebserver.exe", L"顺网科技"},
    {F, L"playplay.exe", L"顺网科技"},
    {F, L"processsafe.exe", L"Sunward Information Technology"},
    {F, L"pubwin.exe", nullptr},
    {F, L"pubwinclient.exe", nullptr},
    {F, L"pubxun.exe", nullptr},
    {F, L"pxdclient.exe", nullptr},
    {F, L"pxdrunclient.exe", nullptr},
    {F, L"pwclientupdate.exe", nullptr},
    {F, L"pwinlogo.exe", L"丕微科技"},
    {F, L"pwnetbar.exe", nullptr},
    {0, nullptr, nullptr},
};
const NetBarEntry kList_q[] = {
    {F, L"qi_client.exe", nullptr},
    {FS, L"qzclient.exe", nullptr},
    {0, nullptr, nullptr},
};
const NetBarEntry kList_r[] = {
    {F, L"reclock.exe", nullptr},
    {F, L"recreation.exe", L"Century NetWork Technology CO., Ltd."},
    {F, L"richadsclient.exe", nullptr},
    {F, L"rsclient.exe", L"多软信息科技"},
    {F, L"rtdxmcln.exe", nullptr},
    {FC, L"runme.exe", L"恒信"},
    {F, L"rvso.exe", nullptr},
    {F, L"rwyncmc.exe", nullptr},
    {F, L"rzxcheck.exe", L"希之光科技"},
    {F, L"rzxclient.exe", L"任子行"},
    {F, L"rzxinstall.exe", nullptr},
    {F, L"rzxmon.exe", nullptr},
    {F, L"rzxnanalyser.exe", nullptr},
    {F, L"rzxterminal.exe", nullptr},
    {0, nullptr, nullptr},
};
const NetBarEntry kList_s[] = {
    {F, L"safecenter.exe", L"Hintsoft"},
    {F, L"safeclient.exe", nullptr},
    {F, L"sdtray.exe", nullptr},
    {FC, L"sdfox.exe", L"英奇"},
    {FS, L"ssp.exe", nullptr},
    {F, L"stgameloader.exe", nullptr},
    {0, nullptr, nullptr},
};
// terminalmanager.exe is confirmed at once, while terminal.exe needs an earlier or later partner
// sighting, since whole names keep the two apart.
const NetBarEntry kList_t[] = {
    {F, L"terminalmanager.exe", nullptr},
    {FS, L"terminal.exe", nullptr},
    {FC, L"tlclient.exe", L"同联"},
    {0, nullptr, nullptr},
};
// An empty list still needs its terminator: the lookup stops at once and reports no match for
// names with this letter.
const NetBarEntry kList_u[] = {
    {0, nullptr, nullptr},
};
const NetBarEntry kList_v[] = {
    {0, nullptr, nullptr},
};
// The extension is part of the compared name, so the entries ending in .dat and .wxe match only
// processes whose image name ends that way.
const NetBarEntry kList_w[] = {
    {F, L"waterframe.exe", L"任子行"},
    {F, L"wgivsre.exe", nullptr},
    {F, L"wh_client.exe", L"三夫科技"},
    {F, L"whbc.exe", nullptr},
    {F, L"whrclient.dat", nullptr},
    {F, L"whrdaemon.exe", nullptr},
    {F, L"wmbbill.exe", nullptr},
    {F, L"wmbicon.exe", L"斯普林"},
    {F, L"wmbmenu.exe", L"完美吧"},
    {F, L"wmbmenu3.exe", nullptr},
    {F, L"wtcasapi32.exe", nullptr},
    {F, L"wxcltaid.exe", nullptr},
    {F, L"wxcltaidex.exe", nullptr},
    {F, L"wxcltim.exe", nullptr},
    {F, L"wxcsafe.exe", nullptr},
    {F, L"wxculturecli.exe", nullptr},
    {F, L"wxdtcltplug.wxe", nullptr},
    {F, L"wxglw2cltplg.wxe", nullptr},
    {F, L"wxplus_07.wxe", nullptr},
    {F, L"wxprolife.wxe", L"吉胜科技"},
    {F, L"wxrzx2cltplg.wxe", nullptr},
    {F, L"wxsafe.exe", nullptr},
    {F, L"wxsecservice.exe", nullptr},
    {F, L"wxsyfcli.exe", nullptr},
    {F, L"wxsyncli.exe", nullptr},
    {F, L"wxwb.exe", nullptr},
    {0, nullptr, nullptr},
};
// xclient.exe as the first sighting scores 10; xdatapoint.exe after it confirms by name alone,
// giving "x0x1;30".
const NetBarEntry kList_x[] = {
    {FS, L"xclient.exe", nullptr},
    {F, L"xdatapoint.exe", nullptr},
    {0, nullptr, nullptr},
};
const NetBarEntry kList_y[] = {
    {F, L"yqsclient.exe", nullptr},
    {F, L"yileyootempmon.exe", L"盛天网络"},
    {0, nullptr, nullptr},
};
const NetBarEntry kList_z[] = {
    {F, L"zujian.exe", nullptr},
    {0, nullptr, nullptr},
};

// The position in this array stands for the letter, so the order must stay a to z and the empty
// lists keep their places. Dropping kList_u would send names with v to the list for w, and leave
// the slot for z null.
const NetBarEntry* const kLists[26] = {
    kList_a, kList_b, kList_c, kList_d, kList_e, kList_f,
    kList_g, kList_h, kList_i, kList_j, kList_k, kList_l,
    kList_m, kList_n, kList_o, kList_p, kList_q, kList_r,
    kList_s, kList_t, kList_u, kList_v, kList_w, kList_x,
    kList_y, kList_z,
};

}  // namespace

const NetBarEntry* NetBarProcessList(wchar_t letter) {
  // The letter must already be lower case, as the lookup passes it. Digits, other scripts and the
  // NUL of an empty name get null, which the caller takes as no match, and the check keeps the
  // index within 0 to 25.
  if (letter < L'a' || letter > L'z') return nullptr;
  return kLists[letter - L'a'];
}

}  // namespace br
