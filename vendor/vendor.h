// The terminal control codes: the vendor device-control dispatcher and its handlers (keypad
// channels, the card-bound keypad transaction, card data pass-through, direct pipe transfers).
// This header is their interface to the rest of the driver.
//
// Every routine runs at passive level on the thread of a vendor device-control request, inside
// the library's handling of it, while the request gate holds the reader's DeviceControlMutex.
#pragma once

#include "reader/reader.h"
#include "smclib.h"
#include "wdm.h"

// RDF_IOCTL_VENDOR: serves every control code the library does not know. The code is
// MajorIoControlCode; the request is OsData->CurrentIrp.
NTSTATUS VendorDeviceControl(PSMARTCARD_EXTENSION smartcardExtension);
