// The drag-and-drop COM objects: interfaces, the CF_HDROP block, the enumerator's
// argument rules and life cycle.
#include <gtest/gtest.h>
#include <windows.h>
#include <ole2.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "ui/file_drop.h"

namespace {

// The names of a CF_HDROP block, read by the shell's own reader.
std::vector<std::wstring> HdropNames(HGLOBAL block) {
  std::vector<std::wstring> names;
  auto drop = static_cast<HDROP>(block);
  UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    wchar_t name[MAX_PATH + 1] = {};
    DragQueryFileW(drop, i, name, MAX_PATH + 1);
    names.push_back(name);
  }
  return names;
}

TEST(FileDrop, ObjectsAnswerTheirInterfacesOnly) {
  auto* source = new CFileDropSource();
  auto* data = new CFileDataObject();
  auto* formats = new CHdropFormatEnum();
  struct Probe {
    IUnknown* object;
    const IID* yes;
  } probes[] = {{source, &IID_IDropSource}, {data, &IID_IDataObject}, {formats, &IID_IEnumFORMATETC}};
  const IID* all[] = {&IID_IDropSource, &IID_IDataObject, &IID_IEnumFORMATETC, &IID_IDropTarget};
  for (const Probe& p : probes) {
    void* out = reinterpret_cast<void*>(1);
    ASSERT_EQ(p.object->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, p.object);
    EXPECT_EQ(p.object->Release(), 1u);  // the QueryInterface took a reference
    for (const IID* iid : all) {
      HRESULT hr = p.object->QueryInterface(*iid, &out);
      if (iid == p.yes) {
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(out, p.object);
        EXPECT_EQ(p.object->AddRef(), 3u);
        EXPECT_EQ(p.object->Release(), 2u);
        EXPECT_EQ(p.object->Release(), 1u);
      } else {
        EXPECT_EQ(hr, E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
      }
    }
    EXPECT_EQ(p.object->Release(), 0u);
  }
}

TEST(FileDrop, GetDataBuildsAFreshHdropBlockOfAllFilesInOrder) {
  auto* data = new CFileDataObject();
  const std::vector<std::wstring> files = {L"C:\\temp\\Velmora\\b.txt",
                                           L"C:\\temp\\Velmora\\a MidDump.dmp"};
  for (const auto& f : files) ASSERT_TRUE(data->AddFile(f.c_str()));

  FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM first = {}, second = {};
  ASSERT_EQ(data->GetData(&format, &first), S_OK);
  ASSERT_EQ(data->GetData(&format, &second), S_OK);
  EXPECT_NE(first.hGlobal, second.hGlobal);  // each call hands out a block of its own
  EXPECT_EQ(first.tymed, static_cast<DWORD>(TYMED_HGLOBAL));
  EXPECT_EQ(first.pUnkForRelease, nullptr);

  // Header, then each name with its NUL, then the final NUL: 22 + 2 per character
  // and NUL.
  size_t chars = 0;
  for (const auto& f : files) chars += f.size() + 1;
  EXPECT_EQ(GlobalSize(first.hGlobal), 22 + 2 * chars);
  const auto* bytes = static_cast<const BYTE*>(GlobalLock(first.hGlobal));
  const auto* header = reinterpret_cast<const DROPFILES*>(bytes);
  EXPECT_EQ(header->pFiles, 20u);
  EXPECT_EQ(header->pt.x, 0);
  EXPECT_EQ(header->pt.y, 0);
  EXPECT_FALSE(header->fNC);
  EXPECT_TRUE(header->fWide);
  const auto* names = reinterpret_cast<const wchar_t*>(bytes + 20);
  EXPECT_EQ(std::wstring(names), files[0]);
  EXPECT_EQ(std::wstring(names + files[0].size() + 1), files[1]);
  EXPECT_EQ(names[chars], L'\0');
  GlobalUnlock(first.hGlobal);
  EXPECT_EQ(HdropNames(first.hGlobal), files);
  ReleaseStgMedium(&first);
  ReleaseStgMedium(&second);

  // Other formats: refused however the rest of the request looks.
  FORMATETC text = {CF_UNICODETEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM none = {};
  EXPECT_EQ(data->GetData(&text, &none), E_INVALIDARG);
  EXPECT_EQ(data->QueryGetData(&text), DV_E_FORMATETC);
  FORMATETC oddHdrop = {CF_HDROP, nullptr, DVASPECT_ICON, 5, TYMED_ISTREAM};
  EXPECT_EQ(data->QueryGetData(&oddHdrop), S_OK);
  EXPECT_EQ(data->GetDataHere(&format, &none), E_NOTIMPL);
  EXPECT_EQ(data->SetData(&format, &none, FALSE), E_NOTIMPL);
  EXPECT_EQ(data->DAdvise(&format, 0, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(data->Release(), 0u);
}

TEST(FileDrop, EnumeratorHandsTheFormatOutOnceUntilReset) {
  auto* data = new CFileDataObject();
  IEnumFORMATETC* formats = nullptr;
  ASSERT_EQ(data->EnumFormatEtc(DATADIR_SET, &formats), S_OK);  // either direction
  data->Release();

  FORMATETC out[2] = {};
  ULONG fetched = 99;
  ASSERT_EQ(formats->Next(1, out, &fetched), S_OK);
  EXPECT_EQ(fetched, 1u);
  EXPECT_EQ(out[0].cfFormat, CF_HDROP);
  EXPECT_EQ(out[0].ptd, nullptr);
  EXPECT_EQ(out[0].dwAspect, static_cast<DWORD>(DVASPECT_CONTENT));
  EXPECT_EQ(out[0].lindex, -1);
  EXPECT_EQ(out[0].tymed, static_cast<DWORD>(TYMED_HGLOBAL));

  IEnumFORMATETC* spent = nullptr;
  ASSERT_EQ(formats->Clone(&spent), S_OK);  // keeps the handed-out state
  EXPECT_EQ(spent->Next(1, out, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(formats->Next(1, out, nullptr), S_FALSE);
  EXPECT_EQ(formats->Skip(1), S_FALSE);
  EXPECT_EQ(formats->Reset(), S_OK);
  IEnumFORMATETC* fresh = nullptr;
  ASSERT_EQ(formats->Clone(&fresh), S_OK);
  EXPECT_EQ(fresh->Next(1, out, nullptr), S_OK);
  EXPECT_EQ(formats->Next(2, out, &fetched), S_FALSE);  // asked for 2, got 1
  EXPECT_EQ(fetched, 1u);
  EXPECT_EQ(fresh->Release(), 0u);
  EXPECT_EQ(spent->Release(), 0u);
  EXPECT_EQ(formats->Release(), 0u);
}

TEST(FileDrop, EnumeratorRefusesArgumentsOutsideTheRules) {
  struct Case {
    ULONG count;
    bool formats, fetched;
    HRESULT result;
    ULONG fetchedValue;  // when fetched is given
  } cases[] = {
      {0, true, true, S_OK, 0},       // asks for nothing, gets nothing
      {0, false, true, S_FALSE, 99},  // refused: fetched left alone
      {0, true, false, S_FALSE, 99},
      {2, true, false, S_FALSE, 99},  // more than one needs somewhere to say how many
      {1, false, true, S_FALSE, 99},  // nowhere to put the format
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    auto* formats = new CHdropFormatEnum();
    FORMATETC out[2] = {};
    ULONG fetched = 99;
    EXPECT_EQ(formats->Next(c.count, c.formats ? out : nullptr, c.fetched ? &fetched : nullptr),
              c.result);
    EXPECT_EQ(fetched, c.fetchedValue);
    // A refused call hands nothing out: the format is still there.
    EXPECT_EQ(formats->Next(1, out, nullptr), S_OK);
    formats->Release();
  }
}

TEST(FileDrop, DropSourceFollowsTheButtons) {
  auto* source = new CFileDropSource();
  EXPECT_EQ(source->QueryContinueDrag(TRUE, MK_LBUTTON), DRAGDROP_S_CANCEL);
  EXPECT_EQ(source->QueryContinueDrag(FALSE, MK_LBUTTON | MK_RBUTTON), DRAGDROP_S_CANCEL);
  // No button is down in this process: the drag ends in a drop.
  EXPECT_EQ(source->QueryContinueDrag(FALSE, 0), DRAGDROP_S_DROP);
  EXPECT_EQ(source->GiveFeedback(DROPEFFECT_COPY), DRAGDROP_S_USEDEFAULTCURSORS);
  source->Release();
}

}  // namespace
