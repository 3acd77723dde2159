// The COM objects that carry report files out of the file list by drag-and-drop, and
// the CF_HDROP block they and the clipboard copy are made of.
//
// All three objects start with a reference count of 1 (the creator's reference) and
// delete themselves when it reaches 0; counts change with interlocked operations.
#pragma once

#include <windows.h>
#include <ole2.h>

#include <string>
#include <vector>

// A CF_HDROP block (DROPFILES header, wide names) holding `paths` in their order, in a
// movable, shareable, zero-filled global block of at least `minBytes` bytes (the
// exact size when 0). Null when the allocation fails; the caller owns the block.
HGLOBAL BuildHdropBlock(const std::vector<std::wstring>& paths, size_t minBytes = 0);

class CFileDropSource : public IDropSource {
 public:
  CFileDropSource() = default;

  STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP QueryContinueDrag(BOOL escapePressed, DWORD keyState) override;
  STDMETHODIMP GiveFeedback(DWORD effect) override;

 private:
  virtual ~CFileDropSource() = default;
  LONG refs_ = 1;
};

class CFileDataObject : public IDataObject {
 public:
  CFileDataObject() = default;

  // Appends a full path (kept as a system string). False when it cannot be stored.
  bool AddFile(const wchar_t* path);
  size_t FileCount() const { return files_.size(); }

  STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP GetData(FORMATETC* format, STGMEDIUM* medium) override;
  STDMETHODIMP GetDataHere(FORMATETC* format, STGMEDIUM* medium) override;
  STDMETHODIMP QueryGetData(FORMATETC* format) override;
  STDMETHODIMP GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) override;
  STDMETHODIMP SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override;
  STDMETHODIMP EnumFormatEtc(DWORD direction, IEnumFORMATETC** enumerator) override;
  STDMETHODIMP DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink,
                       DWORD* connection) override;
  STDMETHODIMP DUnadvise(DWORD connection) override;
  STDMETHODIMP EnumDAdvise(IEnumSTATDATA** enumerator) override;

 private:
  virtual ~CFileDataObject();
  LONG refs_ = 1;
  std::vector<BSTR> files_;
};

class CHdropFormatEnum : public IEnumFORMATETC {
 public:
  explicit CHdropFormatEnum(bool handedOut = false) : handedOut_(handedOut) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP Next(ULONG count, FORMATETC* formats, ULONG* fetched) override;
  STDMETHODIMP Skip(ULONG count) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumFORMATETC** copy) override;

 private:
  virtual ~CHdropFormatEnum() = default;
  LONG refs_ = 1;
  bool handedOut_;
};
