// A reader on the USB bus stand-in with a device of the fuzz target's choosing, on the virtual
// clock: the reader link's routines run against it as they run in the driver (the 2 s transfer
// limit, the 1 s pause after a failure and every receive deadline cost no wall time).
//
// One machine serves every input of the process: the driver's own addition made the reader's
// records once, over a device that each input swaps for its own (so building a machine, loading
// the driver and adding the reader cost nothing per input). The reader is not started, so the
// hostile device meets no start commands; the target runs Configure() or ConfigureForSteps()
// itself, which selects the configuration as the start does. Each input starts from the reader's
// state as the addition left it (its record, the card's capabilities and state), with no
// residual bytes and an empty wire trace; the steps' checks (CheckStepGaveBack) hold the driver
// to giving back every pool block and request. The machine is never torn down: the process's
// end comes after its threads' records are gone, and the stand-in's state outlives main.
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/driver.h"
#include "fuzz_input.h"
#include "host.h"
#include "ntos/machine.h"
#include "usb_device.h"
#include "usb_scripted.h"

namespace tallix_fuzz {

// Between inputs: the terminal's descriptors, and a stall for any transfer.
class IdleDevice : public usbbus::UsbDevice {
public:
    std::vector<uint8_t> DeviceDescriptor() override { return usbbus::ScriptedDevice::TerminalDeviceDescriptor(); }
    std::vector<uint8_t> ConfigurationDescriptor() override
    {
        return usbbus::ScriptedDevice::TerminalConfigurationDescriptor();
    }
    void Submit(usbbus::TransferPtr transfer) override { transfer->Complete(usbbus::kUsbdStall); }
};

// The device behind the reader's physical device object: the current input's.
class DeviceSwitch : public usbbus::UsbDevice {
public:
    void Use(std::shared_ptr<usbbus::UsbDevice> device)
    {
        std::lock_guard guard(lock_);
        device_ = std::move(device);
    }
    std::vector<uint8_t> DeviceDescriptor() override { return Current()->DeviceDescriptor(); }
    std::vector<uint8_t> ConfigurationDescriptor() override { return Current()->ConfigurationDescriptor(); }
    void ConfigurationSelected(uint8_t value) override { Current()->ConfigurationSelected(value); }
    void Submit(usbbus::TransferPtr transfer) override { Current()->Submit(std::move(transfer)); }
    void Cancelled(const usbbus::TransferPtr& transfer) override { Current()->Cancelled(transfer); }
    void Unplugged() override { Current()->Unplugged(); }

private:
    std::shared_ptr<usbbus::UsbDevice> Current()
    {
        std::lock_guard guard(lock_);
        if (!device_) std::abort();  // a transfer outside any input
        return device_;
    }
    std::mutex lock_;
    std::shared_ptr<usbbus::UsbDevice> device_;
};

class ReaderRig {
public:
    explicit ReaderRig(std::shared_ptr<usbbus::UsbDevice> device) : shared_(TheShared())
    {
        shared_.device->Use(std::move(device));
        // The reader's state as the addition left it: no configuration kept yet.
        if (Extension()->InterfaceInformation != nullptr) {
            ExFreePool(Extension()->InterfaceInformation);
            Extension()->InterfaceInformation = nullptr;
        }
        *Reader() = shared_.reader;
        Smartcard()->CardCapabilities = shared_.card;
        Smartcard()->ReaderCapabilities.CurrentState = SCARD_PRESENT;
        Bus().ClearTrace();
    }
    ~ReaderRig()
    {
        // Nothing of the input may still be on its way: its device goes with it.
        FUZZ_CHECK(ntos::IrpsOutstanding() == 0);
        shared_.device->Use(std::make_shared<IdleDevice>());
    }
    ReaderRig(const ReaderRig&) = delete;
    ReaderRig& operator=(const ReaderRig&) = delete;

    // UsbConfigure, with the device object the reader link finds its pipes through set first,
    // as the start sets it.
    NTSTATUS Configure()
    {
        Reader()->ReaderDevice = ReaderDevice();
        return UsbConfigure(ReaderDevice());
    }

    // For a target that runs steps on the configured reader: the configuration must work, and
    // the pool blocks the reader then keeps (its record and the copy of the interface
    // information) are what every step comes back to.
    void ConfigureForSteps()
    {
        FUZZ_CHECK(Configure() == STATUS_SUCCESS);
        configuredBlocks_ = ntos::PoolBlocksOutstanding(SCS4_POOL_TAG);
    }

    // After a step: it gave back every pool block it took and left no request outstanding.
    void CheckStepGaveBack() const
    {
        FUZZ_CHECK(ntos::PoolBlocksOutstanding(SCS4_POOL_TAG) == configuredBlocks_);
        FUZZ_CHECK(ntos::IrpsOutstanding() == 0);
    }

    PDEVICE_OBJECT ReaderDevice() { return shared_.terminal->FunctionDevice(); }
    PDEVICE_OBJECT Pdo() { return shared_.terminal->Pdo(); }
    DEVICE_EXTENSION* Extension() { return static_cast<DEVICE_EXTENSION*>(ReaderDevice()->DeviceExtension); }
    SMARTCARD_EXTENSION* Smartcard() { return &Extension()->SmartcardExtension; }
    READER_EXTENSION* Reader() { return Smartcard()->ReaderExtension; }
    usbbus::Bus& Bus() { return shared_.machine.Bus(); }

private:
    struct Shared {
        Shared()
        {
            if (machine.LoadDriver({}) == nullptr) std::abort();
            machine.Bus().SetTraceCapacity(4096);
            tallix_host::PlugOptions plug;
            plug.addAndStart = false;
            device->Use(std::make_shared<IdleDevice>());
            terminal = machine.Plug(device, plug);
            if (terminal == nullptr || !NT_SUCCESS(terminal->AddDevice())) std::abort();
            auto* extension = static_cast<DEVICE_EXTENSION*>(terminal->FunctionDevice()->DeviceExtension);
            reader = *extension->SmartcardExtension.ReaderExtension;
            card = extension->SmartcardExtension.CardCapabilities;
        }
        tallix_host::Machine machine;
        std::shared_ptr<DeviceSwitch> device = std::make_shared<DeviceSwitch>();
        tallix_host::Terminal* terminal = nullptr;
        READER_EXTENSION reader{};     // as the addition left it
        SCARD_CARD_CAPABILITIES card{};
    };
    // Made on the first input, and never destroyed (see above).
    static Shared& TheShared()
    {
        static Shared* shared = new Shared;
        return *shared;
    }

    Shared& shared_;
    size_t configuredBlocks_ = 0;
};

}  // namespace tallix_fuzz
