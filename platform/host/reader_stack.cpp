/*
 * Builds a reader's device object above a bus device and takes it apart again. Both ReaderStack
 * constructors end in Build, which creates the device, fills its extension, attaches it over the
 * PDO, links the reader and smart card records and then runs the optional library and USB steps. A
 * failure before the attachment is complete ends the program; later ones are kept as a status that
 * the caller can query. ReaderOnBus adds a machine and a bus around one such stack and releases
 * them from the top down.
 */
#include "reader_stack.h"

#include <cstdio>
#include <cstdlib>

namespace tallix_host {

ULONG readerDataRates[5] = {9600, 19200, 38400, 55800, 115200};

namespace {

// Leaves the dispatch table untouched, so the default handlers that ntos::CreateDriver installed
// stay in place.
NTSTATUS ReaderDriverEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

// Returns in both branches, so a caller that cannot go on has to use ReportFatal instead.
void Report(const ReaderStackFailure& onFailure, const char* what, NTSTATUS status)
{
    if (onFailure) {
        onFailure(what, status);
    } else {
        std::fprintf(stderr, "%s failed: %s\n", what, NtStatusName(status));
    }
}

// Nothing can be built on a missing device object or driver: the program ends here even when the
// handler only records the failure.
[[noreturn]] void ReportFatal(const ReaderStackFailure& onFailure, const char* what, NTSTATUS status)
{
    Report(onFailure, what, status);
    std::abort();
}

}  // namespace

// Has to run before SmartcardInitialize, which checks the version and allocates the request and
// reply buffers from the sizes set here.
void DescribeReader(SMARTCARD_EXTENSION* smartcard)
{
    smartcard->Version = SMCLIB_VERSION;
    smartcard->SmartcardRequest.BufferSize = SMCLIB_MINIMUM_BUFFER_SIZE;
    smartcard->SmartcardReply.BufferSize = SMCLIB_MINIMUM_BUFFER_SIZE;
    SCARD_READER_CAPABILITIES& caps = smartcard->ReaderCapabilities;
    caps.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    caps.ReaderType = SCARD_READER_TYPE_USB;
    caps.CLKFrequency.Default = 3580;
    caps.CLKFrequency.Max = 3580;
    caps.DataRate.Default = readerDataRates[0];
    caps.DataRate.Max = readerDataRates[4];
    // The library gets a pointer to the global array, not a copy, so the array must outlive the
    // extension. Entries, and the index 4 used for the maximum (115200), must change along with
    // the array's length.
    caps.DataRatesSupported.List = readerDataRates;
    caps.DataRatesSupported.Entries = 5;
    caps.MaxIFSD = 252;
}

PDRIVER_OBJECT CreateReaderDriver(const ReaderStackFailure& onFailure)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PDRIVER_OBJECT driver = ntos::CreateDriver(u"\\Driver\\TallixHostReader", ReaderDriverEntry, &status);
    if (driver == nullptr || !NT_SUCCESS(status)) {
        // A null driver may come with a success status; STATUS_UNSUCCESSFUL replaces it so that a
        // failure is never reported as a success.
        ReportFatal(onFailure, "ntos::CreateDriver", NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
    }
    return driver;
}

void ExitOnFailure(const std::string& what, NTSTATUS status)
{
    std::fprintf(stderr, "%s failed: %s\n", what.c_str(), NtStatusName(status));
    // std::exit does not unwind the stack, so destructors of local objects, such as a ReaderStack
    // in the caller, do not run.
    std::exit(1);
}

NTSTATUS LibraryDeviceControl(PDEVICE_OBJECT readerDevice, PIRP irp)
{
    auto* extension = static_cast<DEVICE_EXTENSION*>(readerDevice->DeviceExtension);
    // With no timeout and a non-alertable wait, this returns only once the mutex is owned, so the
    // result needs no check.
    KeWaitForSingleObject(&extension->DeviceControlMutex, Executive, KernelMode, FALSE, nullptr);
    // The library may have completed the request by the time this returns, so irp must not be
    // touched afterwards.
    const NTSTATUS status = SmartcardDeviceControl(&extension->SmartcardExtension, irp);
    KeReleaseMutex(&extension->DeviceControlMutex, FALSE);
    return status;
}

ReaderStack::ReaderStack(PDRIVER_OBJECT readerDriver, PDEVICE_OBJECT pdo, ReaderStackOptions options) : pdo_(pdo)
{
    Build(readerDriver, options);
}

ReaderStack::ReaderStack(PDEVICE_OBJECT pdo, ReaderStackOptions options) : pdo_(pdo)
{
    // A non-null ownDriver_ marks the driver as this object's to delete; the other constructor
    // leaves it null and the caller keeps ownership.
    ownDriver_ = CreateReaderDriver(options.onFailure);
    Build(ownDriver_, options);
}

void ReaderStack::Build(PDRIVER_OBJECT readerDriver, const ReaderStackOptions& options)
{
    // The I/O manager zeroes the new extension, which is why the destructor can test its pointers
    // against null. The device has no name and is exclusive.
    NTSTATUS status =
        IoCreateDevice(readerDriver, sizeof(DEVICE_EXTENSION), nullptr, FILE_DEVICE_SMARTCARD, 0, TRUE, &readerDevice_);
    if (!NT_SUCCESS(status) || readerDevice_ == nullptr) {
        ReportFatal(options.onFailure, "IoCreateDevice", NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
    }
    DEVICE_EXTENSION* extension = Extension();
    extension->DeviceObject = readerDevice_;
    extension->PhysicalDeviceObject = pdo_;
    KeInitializeSpinLock(&extension->SpinLock);
    KeInitializeEvent(&extension->PollStop, NotificationEvent, FALSE);
    KeInitializeEvent(&extension->ReaderStarted, NotificationEvent, FALSE);
    // Starts signalled, unlike the two events above: a wait on it passes at once until something
    // clears it.
    KeInitializeEvent(&extension->ReaderClosed, NotificationEvent, TRUE);
    KeInitializeMutex(&extension->DeviceControlMutex, 1);
    // Returns the device that was on top of the stack until now, which is the PDO itself only if
    // nothing else was attached over it.
    extension->AttachedDeviceObject = IoAttachDeviceToDeviceStack(readerDevice_, pdo_);
    if (extension->AttachedDeviceObject == nullptr) {
        ReportFatal(options.onFailure, "IoAttachDeviceToDeviceStack", STATUS_UNSUCCESSFUL);
    }
    // IoCreateDevice sets this flag and the I/O manager refuses opens while it stands, so it is
    // cleared only after the attachment.
    readerDevice_->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);

    SMARTCARD_EXTENSION* smartcard = Smartcard();
    // The extension now points into this object, so a ReaderStack must stay at its address while
    // the device exists.
    smartcard->ReaderExtension = &reader_;
    reader_.SmartcardExtension = smartcard;
    reader_.PowerState = RDR_POWER_STATE_WORKING;
    reader_.ReaderDevice = readerDevice_;

    if (options.initializeLibrary) {
        DescribeReader(smartcard);
        libraryStatus_ = SmartcardInitialize(smartcard);
        if (NT_SUCCESS(libraryStatus_)) {
            // OsData is allocated by SmartcardInitialize, so it can be written only after that
            // call succeeded.
            smartcard->OsData->DeviceObject = readerDevice_;
        } else {
            Report(options.onFailure, "SmartcardInitialize", libraryStatus_);
        }
    }
    // Comes last because it works on the finished device; a failure shows only in
    // ConfigureStatus(), not through onFailure.
    if (options.configure) Configure();
}

ReaderStack::~ReaderStack()
{
    DEVICE_EXTENSION* extension = Extension();
    if (NT_SUCCESS(libraryStatus_)) SmartcardExit(&extension->SmartcardExtension);
    // Freed while the extension still exists, since the pointer to the block lives there.
    if (extension->InterfaceInformation != nullptr) ExFreePool(extension->InterfaceInformation);
    extension->InterfaceInformation = nullptr;
    // IoDetachDevice takes the lower device, the one the attachment returned, not the reader's
    // own.
    if (extension->AttachedDeviceObject != nullptr) IoDetachDevice(extension->AttachedDeviceObject);
    extension->AttachedDeviceObject = nullptr;
    // The extension goes away with the device, so nothing below may use it.
    IoDeleteDevice(readerDevice_);
    // The driver's devices must be gone before it is deleted.
    if (ownDriver_ != nullptr) ntos::DeleteDriver(ownDriver_);
}

NTSTATUS ReaderStack::Configure()
{
    configureStatus_ = UsbConfigure(readerDevice_);
    return configureStatus_;
}

ReaderOnBus::ReaderOnBus(std::shared_ptr<usbbus::UsbDevice> device, ReaderOnBusOptions options)
    : machine_(options.machine), device_(std::move(device))
{
    // machine_ is already running here because members are initialised in declaration order; the
    // bus and the stack both need it.
    bus_ = std::make_unique<usbbus::Bus>();
    pdo_ = bus_->Plug(device_, options.plug);
    stack_ = std::make_unique<ReaderStack>(pdo_, std::move(options.stack));
}

ReaderOnBus::~ReaderOnBus()
{
    // The stack detaches from the PDO while the bus still exists. machine_ is destroyed after this
    // body, so its final check sees everything released.
    stack_.reset();
    bus_.reset();
    device_.reset();
}

std::vector<usbbus::TraceEntry> ReaderOnBus::Trace(bool withControl) const
{
    std::vector<usbbus::TraceEntry> entries;
    for (usbbus::TraceEntry& entry : bus_->Trace(pdo_)) {
        // Without withControl every kind other than Bulk is dropped; the order of the remaining
        // entries is kept.
        if (withControl || entry.kind == usbbus::TransferKind::Bulk) entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace tallix_host
