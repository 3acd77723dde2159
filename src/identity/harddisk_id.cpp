/*
 * Asks the first physical disk for its storage descriptor and extracts the product id text from
 * the returned bytes. The device call only fills a local buffer; a separate rule that touches no
 * device decides whether the bytes hold a usable id. Both failing calls and a rejected id end in
 * empty text and a log line.
 */
#include "identity/harddisk_id.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>

#include "base/scoped_handle.h"
#include "logging/log.h"

namespace br {
namespace {

constexpr size_t kProductIdOffsetField = 16;  // STORAGE_DEVICE_DESCRIPTOR::ProductIdOffset
constexpr DWORD kDescriptorBufferSize = 1024;

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string ProductIdFromDescriptor(const unsigned char* buffer, size_t returned) {
  // The offset field ends at byte 16 + 4 = 20, so a shorter reply cannot hold it.
  if (!buffer || returned < kProductIdOffsetField + sizeof(uint32_t)) return std::string();
  uint32_t offset;
  // The buffer is plain bytes without alignment guarantees, hence a copy instead of a cast pointer
  // read.
  memcpy(&offset, buffer + kProductIdOffsetField, sizeof(offset));
  // Offset 0 is the descriptor's way of saying there is no product id.
  if (offset == 0 || offset >= returned) return std::string();
  const unsigned char* text = buffer + offset;
  // The text may run to the end of the data without a NUL. With returned = 100 and offset = 90, at
  // most 10 bytes are examined.
  size_t length = strnlen(reinterpret_cast<const char*>(text), returned - offset);
  if (length == 0 || !IsAsciiAlnum(text[0])) return std::string();
  return std::string(reinterpret_cast<const char*>(text), length);
}

bool GetHarddiskID(std::string* text) {
  text->clear();
  ScopedFileHandle device(CreateFileW(L"\\\\.\\PhysicalDrive0", 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
  if (!device) {
    Log(BR_LOG_MODULE, L"GetHarddiskID: CreateFile failed (%lu).", GetLastError());
    return false;
  }
  STORAGE_PROPERTY_QUERY query;
  static_assert(sizeof(query) == 12, "STORAGE_PROPERTY_QUERY layout");
  // Zeroing also covers the trailing parameter byte and the padding, so no stray stack content
  // goes to the driver.
  memset(&query, 0, sizeof(query));
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  // The id strings follow the fixed part of the descriptor and are reached by offsets, so the
  // buffer must be larger than the structure itself.
  unsigned char descriptor[kDescriptorBufferSize] = {};
  DWORD returned = 0;
  if (!DeviceIoControl(device.get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query),
                       descriptor, sizeof(descriptor), &returned, nullptr)) {
    Log(BR_LOG_MODULE, L"GetHarddiskID: DeviceIoControl failed (%lu).", GetLastError());
    return false;
  }
  *text = ProductIdFromDescriptor(descriptor, std::min<DWORD>(returned, sizeof(descriptor)));
  if (text->empty()) {
    Log(BR_LOG_MODULE, L"GetHarddiskID: no usable product id.");
    return false;
  }
  return true;
}

}  // namespace br
