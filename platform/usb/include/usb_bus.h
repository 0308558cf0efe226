// The USB bus driver stand-in, as the host and tests drive it. The bus is a driver object of the
// kernel stand-in; each plugged device gets a physical device object (PDO) of that driver, which
// answers IOCTL_INTERNAL_USB_SUBMIT_URB (descriptor request, select-configuration, bulk
// transfers) and the PnP and power requests that reach the bottom of a stack. Transfers go to
// the device through the seam of usb_device.h, and every one is recorded in the wire trace.
//
// A machine (ntos::Machine) must exist for the whole life of a Bus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "usb_device.h"
#include "wdm.h"

namespace usbbus {

// ---------------------------------------------------------------------------------------------
// The wire trace
enum class TransferKind : uint8_t {
    Control,  // a request on the default pipe (descriptor read, configuration)
    Bulk,
};

struct TraceEntry {
    LONGLONG submitted = 0;  // virtual time since the machine started, 100 ns units
    LONGLONG completed = 0;
    TransferKind kind = TransferKind::Bulk;
    uint8_t endpoint = 0;    // endpoint address, bit 7 set for IN; 0 for the default pipe
    bool in = false;
    uint32_t requested = 0;  // IN: the host's buffer; OUT: the bytes offered
    uint32_t flags = 0;      // bulk: the request's TransferFlags
    uint8_t request = 0;     // control: the standard request (6 GET_DESCRIPTOR, 9 SET_CONFIGURATION)
    uint16_t value = 0;      // control: its wValue (descriptor type << 8 | index, or configuration)
    std::vector<uint8_t> bytes;  // what crossed the wire: OUT as sent, IN as delivered to the host
    UsbdStatus status = kUsbdSuccess;
    uint16_t device = 0;     // the bus address of the device (1, 2, ... in plug order)
};

// "0F 1E 2D", upper-case, one space between bytes.
std::string Hex(std::span<const uint8_t> bytes);
// A USBD status by name ("STALL_PID", "SUCCESS"), or in hex when it has no name.
std::string UsbdStatusName(UsbdStatus status);
// One line per transfer: "   12.345 ms  dev 1  EP82 IN   2/63  F1 90  SUCCESS".
std::string FormatTraceEntry(const TraceEntry& entry);
std::string FormatTrace(const std::vector<TraceEntry>& trace);

// ---------------------------------------------------------------------------------------------
// Descriptor helpers for devices behind the seam
struct EndpointSpec {
    uint8_t address = 0;            // bit 7 set for IN
    uint8_t attributes = 0x02;      // bulk
    uint16_t maxPacketSize = 64;
    uint8_t interval = 0;
};

struct InterfaceSpec {
    uint8_t number = 0;
    uint8_t alternateSetting = 0;
    uint8_t interfaceClass = 0xFF;  // vendor specific
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    std::vector<EndpointSpec> endpoints;
};

std::vector<uint8_t> MakeDeviceDescriptor(uint16_t vendorId, uint16_t productId, uint16_t bcdDevice = 0x0100,
                                          uint8_t maxPacketSize0 = 8);
// A configuration descriptor followed by each interface and its endpoints; wTotalLength is the
// sum of them all.
std::vector<uint8_t> MakeConfigurationDescriptor(const std::vector<InterfaceSpec>& interfaces,
                                                 uint8_t configurationValue = 1, uint8_t attributes = 0x80,
                                                 uint8_t maxPower = 50);

// ---------------------------------------------------------------------------------------------
// The bus
struct PlugOptions {
    // A bulk IN transfer shorter than the host's buffer fails with USBD_STATUS_ERROR_SHORT_TRANSFER
    // unless the request allows short transfers, as a strict host controller does. False makes
    // every short transfer succeed.
    bool strictShortTransfers = true;
    bool trace = true;  // record this device's transfers in the wire trace
};

class Bus {
public:
    Bus();
    ~Bus();  // removes every device still plugged (their stacks must be gone) and the driver
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    PDRIVER_OBJECT DriverObject() const;

    // Plugs a device in and returns its PDO, ready for a function driver to attach to.
    PDEVICE_OBJECT Plug(std::shared_ptr<UsbDevice> device, PlugOptions options = {});
    // The device leaves the bus: transfers in progress complete with USBD_STATUS_DEVICE_GONE,
    // later ones fail with it at once. The PDO stays until Remove.
    void Unplug(PDEVICE_OBJECT pdo);
    // Deletes the PDO (unplugging it first if needed). Nothing may still be attached to it.
    void Remove(PDEVICE_OBJECT pdo);

    bool IsPlugged(PDEVICE_OBJECT pdo) const;
    std::shared_ptr<UsbDevice> Device(PDEVICE_OBJECT pdo) const;
    // bConfigurationValue of the configuration the host selected; 0 while unconfigured.
    uint8_t SelectedConfiguration(PDEVICE_OBJECT pdo) const;
    // Bulk transfers handed to the device and not yet completed.
    size_t PendingTransfers(PDEVICE_OBJECT pdo) const;
    // The bulk (and interrupt) IN transfers the host has handed to the device so far, counted as
    // they are submitted (also those still waiting), and the buffer length of the last one; for
    // tests that check how much the driver asks for, whether the trace records the device or not.
    struct BulkReads {
        uint64_t count = 0;
        uint32_t lastLength = 0;
    };
    BulkReads BulkReadsOf(PDEVICE_OBJECT pdo) const;

    // The recorded transfers in completion order (of one device, or of all when null). The bus
    // keeps the newest ones only, so a long session runs in bounded memory; whoever wants every
    // transfer of a long run streams them with a trace listener.
    std::vector<TraceEntry> Trace(PDEVICE_OBJECT pdo = nullptr) const;
    void ClearTrace();
    static constexpr size_t kDefaultTraceCapacity = 65536;
    // How many entries the bus keeps (0: none; the listener still sees every one).
    void SetTraceCapacity(size_t entries);
    // Entries dropped to keep within the capacity since the last ClearTrace.
    uint64_t TraceDropped() const;
    // Called with each entry as it is recorded (outside the bus's locks); empty to stop.
    void SetTraceListener(std::function<void(const TraceEntry&)> listener);

    struct State;  // the bus's own bookkeeping

private:
    std::shared_ptr<State> state_;
};

// USBD status of a completed URB to the status of its request, as a bus driver reports it.
NTSTATUS NtStatusFromUsbd(UsbdStatus status);

}  // namespace usbbus
