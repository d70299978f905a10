// The STORAGE_DEVICE_DESCRIPTOR reply of a disk, and the texts at offsets of any control reply.
#include <cstdlib>

#include "internal/windisk/windisk.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint32_t offset = in.take<uint32_t>();
  auto reply = in.rest();
  windisk::DeviceDescriptor d;
  if (windisk::ParseDeviceDescriptor(reply, d) != (reply.size() >= 32)) std::abort();
  (void)windisk::CString(reply, offset);
  (void)windisk::BusTypeName(offset);
  return 0;
}
