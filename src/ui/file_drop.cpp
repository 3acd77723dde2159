/*
 * Implements the source side of a file drag: a drop source that decides when the drag ends, a data
 * object that holds the paths, and an enumerator that announces CF_HDROP as the one format. A
 * target asks the data object through EnumFormatEtc or QueryGetData, then calls GetData, which has
 * BuildHdropBlock lay the paths out in a fresh global block. Paths must be added with AddFile
 * before a target asks for the data, since the block is built from the list as it stands then.
 */
#include "ui/file_drop.h"

#include <shlobj.h>

#include <cstring>

namespace {

FORMATETC HdropFormat() {
  // An lindex of -1 stands for the whole content, and TYMED_HGLOBAL matches the medium GetData
  // fills.
  FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  return format;
}

}  // namespace

HGLOBAL BuildHdropBlock(const std::vector<std::wstring>& paths, size_t minBytes) {
  // The extra wchar_t is the empty name that ends the list. Two paths of 4 characters take 2 * (4
  // + 1) * 2 = 20 bytes; with the 20-byte header and the 2-byte terminator that makes 42.
  size_t bytes = sizeof(DROPFILES) + sizeof(wchar_t);
  for (const auto& path : paths) bytes += (path.size() + 1) * sizeof(wchar_t);
  if (bytes < minBytes) bytes = minBytes;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE | GMEM_ZEROINIT, bytes);
  if (!block) return nullptr;
  auto* base = static_cast<BYTE*>(GlobalLock(block));
  if (!base) {
    GlobalFree(block);
    return nullptr;
  }
  auto* header = reinterpret_cast<DROPFILES*>(base);
  // Readers find the names through this offset from the start of the block, so it must match where
  // out begins.
  header->pFiles = sizeof(DROPFILES);
  header->fWide = TRUE;
  auto* out = reinterpret_cast<wchar_t*>(base + sizeof(DROPFILES));
  for (const auto& path : paths) {
    std::memcpy(out, path.c_str(), path.size() * sizeof(wchar_t));
    out += path.size() + 1;  // the block is zero-filled: the NULs are there already
  }
  GlobalUnlock(block);
  return block;
}

// ---- Drop source --------------------------------------------------------------------

STDMETHODIMP CFileDropSource::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDropSource)) {
    *object = static_cast<IDropSource*>(this);
    // The caller gets a reference of its own, to be given back with Release.
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CFileDropSource::AddRef() { return InterlockedIncrement(&refs_); }

STDMETHODIMP_(ULONG) CFileDropSource::Release() {
  // The count is kept in a local because refs_ is gone once the object is deleted.
  LONG refs = InterlockedDecrement(&refs_);
  if (refs == 0) delete this;
  return refs;
}

STDMETHODIMP CFileDropSource::QueryContinueDrag(BOOL escapePressed, DWORD keyState) {
  if (escapePressed || (keyState & MK_RBUTTON)) return DRAGDROP_S_CANCEL;
  // GetKeyState is negative while the button is down. Holding it continues the drag and letting go
  // drops; the cancel test above comes first and wins.
  if (GetKeyState(VK_LBUTTON) < 0) return S_OK;
  return DRAGDROP_S_DROP;
}

STDMETHODIMP CFileDropSource::GiveFeedback(DWORD) { return DRAGDROP_S_USEDEFAULTCURSORS; }

// ---- Data object --------------------------------------------------------------------

CFileDataObject::~CFileDataObject() {
  for (BSTR file : files_) SysFreeString(file);
}

bool CFileDataObject::AddFile(const wchar_t* path) {
  if (!path) return false;
  // The object keeps its own copy, so the caller's buffer may go away after the call; the
  // destructor frees it.
  BSTR copy = SysAllocString(path);
  if (!copy) return false;
  files_.push_back(copy);
  return true;
}

STDMETHODIMP CFileDataObject::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDataObject)) {
    *object = static_cast<IDataObject*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CFileDataObject::AddRef() { return InterlockedIncrement(&refs_); }

STDMETHODIMP_(ULONG) CFileDataObject::Release() {
  LONG refs = InterlockedDecrement(&refs_);
  if (refs == 0) delete this;
  return refs;
}

STDMETHODIMP CFileDataObject::GetData(FORMATETC* format, STGMEDIUM* medium) {
  if (!format || !medium) return E_INVALIDARG;
  if (format->cfFormat != CF_HDROP) return E_INVALIDARG;
  std::vector<std::wstring> paths;
  for (BSTR file : files_) paths.emplace_back(file, SysStringLen(file));
  HGLOBAL block = BuildHdropBlock(paths);
  if (!block) return E_UNEXPECTED;
  medium->tymed = TYMED_HGLOBAL;
  medium->hGlobal = block;
  // With no release object the receiver owns the block, and ReleaseStgMedium frees it; that is why
  // GetData builds a new one per call.
  medium->pUnkForRelease = nullptr;
  return S_OK;
}

STDMETHODIMP CFileDataObject::GetDataHere(FORMATETC*, STGMEDIUM*) { return E_NOTIMPL; }

STDMETHODIMP CFileDataObject::QueryGetData(FORMATETC* format) {
  return format && format->cfFormat == CF_HDROP ? S_OK : DV_E_FORMATETC;
}

STDMETHODIMP CFileDataObject::GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) {
  return E_NOTIMPL;
}

STDMETHODIMP CFileDataObject::SetData(FORMATETC*, STGMEDIUM*, BOOL) { return E_NOTIMPL; }

STDMETHODIMP CFileDataObject::EnumFormatEtc(DWORD, IEnumFORMATETC** enumerator) {
  if (!enumerator) return E_POINTER;
  *enumerator = new CHdropFormatEnum();
  return S_OK;
}

STDMETHODIMP CFileDataObject::DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) {
  return E_NOTIMPL;
}

STDMETHODIMP CFileDataObject::DUnadvise(DWORD) { return E_NOTIMPL; }

STDMETHODIMP CFileDataObject::EnumDAdvise(IEnumSTATDATA**) { return E_NOTIMPL; }

// ---- Format enumerator --------------------------------------------------------------

STDMETHODIMP CHdropFormatEnum::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumFORMATETC)) {
    *object = static_cast<IEnumFORMATETC*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CHdropFormatEnum::AddRef() { return InterlockedIncrement(&refs_); }

STDMETHODIMP_(ULONG) CHdropFormatEnum::Release() {
  LONG refs = InterlockedDecrement(&refs_);
  if (refs == 0) delete this;
  return refs;
}

STDMETHODIMP CHdropFormatEnum::Next(ULONG count, FORMATETC* formats, ULONG* fetched) {
  // fetched may be null when exactly one format is asked for. On a fresh enumerator Next(3) copies
  // one format, sets *fetched to 1 and returns S_FALSE, while Next(1) returns S_OK once and then
  // S_FALSE until Reset.
  const bool accepted = (count != 0 && (count == 1 || fetched)) ||
                        (count == 0 && formats && fetched);
  // A caller that asks for formats gives somewhere to put them.
  if (!accepted || (count != 0 && !formats)) return S_FALSE;
  ULONG copied = 0;
  if (count != 0 && !handedOut_) {
    formats[0] = HdropFormat();
    handedOut_ = true;
    copied = 1;
  }
  if (fetched) *fetched = copied;
  return count == copied ? S_OK : S_FALSE;
}

STDMETHODIMP CHdropFormatEnum::Skip(ULONG) { return S_FALSE; }

STDMETHODIMP CHdropFormatEnum::Reset() {
  handedOut_ = false;
  return S_OK;
}

// The copy starts with its own reference count of 1 and the same position as this one.
STDMETHODIMP CHdropFormatEnum::Clone(IEnumFORMATETC** copy) {
  if (!copy) return E_POINTER;
  *copy = new CHdropFormatEnum(handedOut_);
  return S_OK;
}
