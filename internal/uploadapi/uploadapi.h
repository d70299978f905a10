// The records the PC and the portal exchange as JSON bodies: the device API (device.h) and the
// upload API (upload.h). They have no behaviour of their own beyond their JSON form.
#pragma once

#include "internal/uploadapi/device.h"
#include "internal/uploadapi/jsonio.h"
#include "internal/uploadapi/upload.h"
