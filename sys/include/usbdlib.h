// MinGW's usbdlib.h declares the USB driver library's routines without C linkage; the library
// exports them by their C names, so the driver sees them inside extern "C".
#pragma once
extern "C" {
#include_next <usbdlib.h>
}
