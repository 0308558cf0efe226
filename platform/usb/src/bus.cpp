// The bus driver: one physical device object per plugged device, answering the URBs of the
// function driver above it and handing bulk transfers to the device behind the seam.
//
// A bulk transfer is a Pending record shared by three parties: the dispatch routine that hands
// it to the device, the device's completion (at once, from a clock timer, or never), and the
// request's cancel routine. Whoever completes the Transfer first decides its USBD status; the
// request itself is completed exactly once, by the party that holds it at that moment (see
// OnTransferDone and CancelPending). The Transfer the device sees lives inside its record, and
// the device's pointer to it keeps the record. A record and its shared count are one block,
// which goes back to a small cache of such blocks when the last holder lets go, so in a steady
// run a transfer costs the bus no allocation but the copy of its bytes.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "ntos/machine.h"
#include "usb_bus.h"
#include "usbdi.h"

#if defined(__SANITIZE_ADDRESS__)
#define TALLIX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALLIX_ASAN 1
#endif
#endif
#if defined(TALLIX_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace usbbus {

namespace {

struct Port;

// The address of a PipeRecord is the pipe handle a client gets. BulkTransfer looks that address up
// among the port's current pipes before it reads through it, so a stale or made-up handle is
// refused without being dereferenced.
struct PipeRecord {
    uint8_t endpoint = 0;
    uint8_t attributes = 0;
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
};

// The blocks of one type that the allocator below gave back, kept for its next allocation of
// one object; never destroyed, as a device may let go of a transfer at the process's end. An
// address-sanitizer build sees a kept block as freed memory.
template <typename T>
class BlockCache {
public:
    static constexpr size_t kKept = 64;

    static void* Take()
    {
        BlockCache& cache = Instance();
        std::lock_guard guard(cache.lock_);
        if (cache.blocks_.empty()) return nullptr;
        void* block = cache.blocks_.back();
        cache.blocks_.pop_back();
#if defined(TALLIX_ASAN)
        ASAN_UNPOISON_MEMORY_REGION(block, sizeof(T));
#endif
        return block;
    }
    static bool Keep(void* block)
    {
        BlockCache& cache = Instance();
        std::lock_guard guard(cache.lock_);
        if (cache.blocks_.size() >= kKept) return false;
        if (cache.blocks_.capacity() < kKept) cache.blocks_.reserve(kKept);
#if defined(TALLIX_ASAN)
        ASAN_POISON_MEMORY_REGION(block, sizeof(T));
#endif
        cache.blocks_.push_back(block);
        return true;
    }

private:
    static BlockCache& Instance()
    {
        static auto* cache = new BlockCache;
        return *cache;
    }
    std::mutex lock_;
    std::vector<void*> blocks_;
};

// For allocate_shared: single objects come from and go back to their type's BlockCache.
template <typename T>
struct RecyclingAllocator {
    using value_type = T;
    RecyclingAllocator() = default;
    template <typename U>
    RecyclingAllocator(const RecyclingAllocator<U>&)  // NOLINT: rebinding, as allocators convert
    {
    }
    T* allocate(size_t count)
    {
        if (count == 1) {
            if (void* block = BlockCache<T>::Take()) return static_cast<T*>(block);
        }
        return std::allocator<T>().allocate(count);
    }
    void deallocate(T* block, size_t count)
    {
        if (count == 1 && BlockCache<T>::Keep(block)) return;
        std::allocator<T>().deallocate(block, count);
    }
    template <typename U>
    bool operator==(const RecyclingAllocator<U>&) const
    {
        return true;
    }
};

struct Pending : std::enable_shared_from_this<Pending> {
    // Submitting lasts until the dispatch routine has looked at the outcome after Submit; a result
    // that arrives in this phase is left for it to complete. In Waiting the request is marked
    // pending, and the transfer's end or the cancel path completes it.
    enum class Phase { Submitting, Waiting };

    PIRP irp = nullptr;
    PURB urb = nullptr;
    std::shared_ptr<Port> port;
    std::optional<Transfer> transfer;  // made once the request is checked
    TraceEntry trace;  // filled as the transfer goes, when the port keeps a trace

    std::mutex lock;  // guards the fields below
    Phase phase = Phase::Submitting;
    bool resultReady = false;    // the transfer completed; its status waits for the request's owner
    bool cancelWaiting = false;  // the cancel routine left the completion to the transfer's end
    // The final NTSTATUS, written by OnTransferDone before any party may call Finish.
    NTSTATUS status = STATUS_PENDING;
    // A deliberate cycle: the request holds just a raw pointer to this record (DriverContext[0]),
    // so the record owns itself until Finish breaks the cycle.
    std::shared_ptr<Pending> keepAlive;  // this record, until its request is completed
};

struct Port {
    Bus::State* bus = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    std::shared_ptr<UsbDevice> device;
    PlugOptions options;
    uint16_t address = 0;

    // Guarded by the bus's lock.
    bool gone = false;
    uint8_t configuration = 0;
    std::vector<std::unique_ptr<PipeRecord>> pipeStore;  // grows only, so no handle is ever reused
    std::vector<PipeRecord*> pipes;                       // the handles of the selected configuration
    std::vector<std::unique_ptr<uint8_t>> tokens;         // configuration and interface handles
    std::vector<std::shared_ptr<Pending>> pending;  // in the order they were submitted
    Bus::BulkReads bulkReads;  // what the host asked of the device's IN pipes
};

// The extension is raw memory of the device object, so it holds a plain pointer; ownership stays
// with Bus::State::ports.
struct PdoExtension {
    Port* port;
};

}  // namespace

struct Bus::State {
    mutable std::mutex lock;  // guards everything below and each port's guarded fields
    PDRIVER_OBJECT driver = nullptr;
    std::map<PDEVICE_OBJECT, std::shared_ptr<Port>> ports;
    std::deque<TraceEntry> trace;  // the newest `traceCapacity` entries
    size_t traceCapacity = Bus::kDefaultTraceCapacity;
    uint64_t traceDropped = 0;
    uint16_t nextAddress = 1;

    // Separate from `lock`, and the two are not held together: Record releases one before it takes
    // the other.
    std::mutex listenerLock;
    std::function<void(const TraceEntry&)> listener;

    // Stamps the entry with the port's address, stores it, then passes it to the listener. A port
    // with tracing off produces neither, and its entries do not count as dropped. The caller must
    // not hold `lock`, which is taken here.
    void Record(const Port& port, TraceEntry entry)
    {
        if (!port.options.trace) return;
        entry.device = port.address;
        {
            std::lock_guard guard(lock);
            // With a capacity of 3 and three entries stored, a fourth pushes out the oldest and
            // raises traceDropped by one. With a capacity of 0 nothing is stored and each entry
            // counts as dropped, yet the listener still sees it.
            if (traceCapacity != 0) {
                if (trace.size() >= traceCapacity) {
                    trace.pop_front();
                    ++traceDropped;
                }
                trace.push_back(entry);
            } else {
                ++traceDropped;
            }
        }
        // The listener is copied and called with no lock held, so it may call back into the bus,
        // for example Trace or SetTraceListener, without deadlock.
        std::function<void(const TraceEntry&)> current;
        {
            std::lock_guard guard(listenerLock);
            current = listener;
        }
        if (current) current(entry);
    }
};

namespace {

Port* PortOf(PDEVICE_OBJECT pdo) { return static_cast<PdoExtension*>(pdo->DeviceExtension)->port; }

// Ends a request at once. The status is returned from the parameter, because the request may
// already be freed once IoCompleteRequest returns.
NTSTATUS CompleteNow(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Reports one outcome twice: the exact USBD code in the URB and its NTSTATUS translation in the
// request. The URB is written first, since its owner may release it on completion.
NTSTATUS CompleteUrb(PIRP irp, PURB urb, UsbdStatus usbdStatus)
{
    urb->UrbHeader.Status = static_cast<USBD_STATUS>(usbdStatus);
    return CompleteNow(irp, NtStatusFromUsbd(usbdStatus));
}

// ---------------------------------------------------------------------------------------------
// Control requests: answered at once

NTSTATUS GetDescriptor(Port& port, PIRP irp, PURB urb)
{
    auto& request = urb->UrbControlDescriptorRequest;
    // The descriptor fields lie behind the common header, so the stated length has to cover the
    // whole structure before any of them is used.
    if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)) {
        return CompleteUrb(irp, urb, static_cast<UsbdStatus>(USBD_STATUS_INVALID_PARAMETER));
    }
    if (request.TransferBuffer == nullptr && request.TransferBufferLength != 0) {
        return CompleteUrb(irp, urb, static_cast<UsbdStatus>(USBD_STATUS_INVALID_PARAMETER));
    }
    TraceEntry entry;
    entry.submitted = ntos::ElapsedSinceBoot();
    entry.kind = TransferKind::Control;
    entry.endpoint = 0x80;
    entry.in = true;
    entry.requested = request.TransferBufferLength;
    entry.request = 6;  // GET_DESCRIPTOR
    // wValue as it goes over the wire: type in the high byte, index in the low byte. The
    // configuration descriptor (type 2) at index 0 gives 0x0200.
    entry.value = static_cast<uint16_t>(request.DescriptorType << 8 | request.Index);

    std::vector<uint8_t> descriptor;
    {
        // The lock covers just the look at `gone`; the device is asked for its descriptor
        // afterwards, without the bus's lock.
        std::lock_guard guard(port.bus->lock);
        if (port.gone) entry.status = kUsbdDeviceGone;
    }
    if (entry.status == kUsbdSuccess) {
        if (request.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE && request.Index == 0) {
            descriptor = port.device->DeviceDescriptor();
        } else if (request.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE && request.Index == 0) {
            descriptor = port.device->ConfigurationDescriptor();
        }
        // A device stalls a request for a descriptor it does not have.
        if (descriptor.empty()) entry.status = kUsbdStall;
    }
    ULONG delivered = 0;
    if (entry.status == kUsbdSuccess) {
        // A buffer shorter than the descriptor is no error; it gets the beginning. A client that
        // asks for 9 bytes of a 32-byte configuration gets 9, enough to read wTotalLength and ask
        // again for the whole.
        delivered = static_cast<ULONG>(std::min<size_t>(descriptor.size(), request.TransferBufferLength));
        if (delivered != 0) std::memcpy(request.TransferBuffer, descriptor.data(), delivered);
        entry.bytes.assign(descriptor.begin(), descriptor.begin() + delivered);
    }
    // The capacity field now becomes the count of bytes received, 0 on failure. The trace took the
    // requested size earlier, before this overwrites it.
    request.TransferBufferLength = delivered;
    entry.completed = ntos::ElapsedSinceBoot();
    const UsbdStatus status = entry.status;
    port.bus->Record(port, std::move(entry));
    return CompleteUrb(irp, urb, status);
}

// Walks the descriptors of a configuration, bounded by its wTotalLength.
struct DescriptorWalk {
    const uint8_t* at;
    const uint8_t* end;

    // Returns the descriptor at the current position and steps past it, or null at the end. A
    // bLength below 2 also ends the walk, because a 0 would never advance, and so does one that
    // reaches beyond `end`: with 5 bytes left, a descriptor of 7 is not returned.
    const USB_COMMON_DESCRIPTOR* Next()
    {
        if (end - at < 2) return nullptr;
        const auto* common = reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(at);
        if (common->bLength < 2 || common->bLength > end - at) return nullptr;
        at += common->bLength;
        return common;
    }
};

// Fills the client's request from its own copy of the configuration descriptor, one interface
// record at a time. New pipes and handles are collected locally and reach the port after every
// record has passed, so a failed selection leaves the previous configuration and its pipes in
// force.
NTSTATUS SelectConfiguration(Port& port, PIRP irp, PURB urb)
{
    auto& select = urb->UrbSelectConfiguration;
    const size_t headerSize = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    if (urb->UrbHeader.Length < headerSize) {
        return CompleteUrb(irp, urb, static_cast<UsbdStatus>(USBD_STATUS_INVALID_PARAMETER));
    }
    {
        std::lock_guard guard(port.bus->lock);
        if (port.gone) return CompleteUrb(irp, urb, kUsbdDeviceGone);
    }
    TraceEntry entry;
    entry.submitted = ntos::ElapsedSinceBoot();
    entry.kind = TransferKind::Control;
    entry.request = 9;  // SET_CONFIGURATION

    const PUSB_CONFIGURATION_DESCRIPTOR descriptor = select.ConfigurationDescriptor;
    // Deconfiguring empties the list of valid handles, so later transfers on the old pipes are
    // refused. The records themselves stay in pipeStore, which keeps their addresses from being
    // given to new pipes.
    if (descriptor == nullptr) {
        {
            std::lock_guard guard(port.bus->lock);
            port.configuration = 0;
            port.pipes.clear();
        }
        port.device->ConfigurationSelected(0);
        entry.completed = ntos::ElapsedSinceBoot();
        port.bus->Record(port, std::move(entry));
        return CompleteUrb(irp, urb, kUsbdSuccess);
    }
    if (descriptor->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        descriptor->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        descriptor->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        urb->UrbHeader.Length < headerSize + GET_USBD_INTERFACE_SIZE(0)) {
        return CompleteUrb(irp, urb, static_cast<UsbdStatus>(USBD_STATUS_INVALID_PARAMETER));
    }
    const auto* base = reinterpret_cast<const uint8_t*>(descriptor);
    const uint8_t* end = base + descriptor->wTotalLength;

    std::vector<std::unique_ptr<PipeRecord>> newPipes;
    std::vector<std::unique_ptr<uint8_t>> newTokens;
    // Tokens serve by their address alone: each one-byte allocation yields a distinct, non-null
    // handle. The first is the configuration's, the following ones belong to the interfaces.
    newTokens.push_back(std::make_unique<uint8_t>());  // the configuration handle
    UsbdStatus status = kUsbdSuccess;

    // The interface records lie back to back up to the end of the request.
    auto* const urbBytes = reinterpret_cast<uint8_t*>(urb);
    size_t offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    // On a 64-bit platform the records start at offset 40, and one with two pipes takes 24 + 2 *
    // 24 = 72 bytes. In a request of 112 bytes the offset goes from 40 to 112, where no further
    // record fits and the loop ends. A tail too small for a record without pipes is ignored.
    while (status == kUsbdSuccess && offset + GET_USBD_INTERFACE_SIZE(0) <= urb->UrbHeader.Length) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(urbBytes + offset);
        // The minimum also guarantees progress: a Length of 0 would keep the offset where it is
        // and repeat the same record forever.
        if (info->Length < GET_USBD_INTERFACE_SIZE(0) || offset + info->Length > urb->UrbHeader.Length) {
            status = static_cast<UsbdStatus>(USBD_STATUS_INVALID_PARAMETER);
            break;
        }
        // The search restarts behind the configuration descriptor for each record, so the client
        // may list interfaces in any order.
        DescriptorWalk walk{base + descriptor->bLength, end};
        const USB_INTERFACE_DESCRIPTOR* found = nullptr;
        while (const USB_COMMON_DESCRIPTOR* next = walk.Next()) {
            if (next->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE || next->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
                continue;
            }
            const auto* candidate = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(next);
            if (candidate->bInterfaceNumber == info->InterfaceNumber &&
                candidate->bAlternateSetting == info->AlternateSetting) {
                found = candidate;
                break;
            }
        }
        if (found == nullptr) {
            status = static_cast<UsbdStatus>(USBD_STATUS_INTERFACE_NOT_FOUND);
            break;
        }
        // Checked before any pipe is written: the loop below fills at most bNumEndpoints entries,
        // and this makes sure the record has room for them all.
        if (info->Length < GET_USBD_INTERFACE_SIZE(found->bNumEndpoints)) {
            status = static_cast<UsbdStatus>(USBD_STATUS_BUFFER_TOO_SMALL);
            break;
        }
        // The endpoints follow their interface, up to the next interface descriptor.
        ULONG pipeCount = 0;
        while (pipeCount < found->bNumEndpoints) {
            const USB_COMMON_DESCRIPTOR* next = walk.Next();
            if (next == nullptr || next->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) break;
            // Other descriptors between the endpoints, such as class-specific ones, are passed
            // over without using up a pipe slot.
            if (next->bDescriptorType != USB_ENDPOINT_DESCRIPTOR_TYPE || next->bLength < sizeof(USB_ENDPOINT_DESCRIPTOR)) {
                continue;
            }
            const auto* endpoint = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(next);
            auto record = std::make_unique<PipeRecord>();
            record->endpoint = endpoint->bEndpointAddress;
            record->attributes = endpoint->bmAttributes;
            record->maxPacketSize = endpoint->wMaxPacketSize;
            record->interval = endpoint->bInterval;
            PUSBD_PIPE_INFORMATION pipes = info->Pipes;  // as many as the record's Length holds
            USBD_PIPE_INFORMATION& pipe = pipes[pipeCount];
            pipe.MaximumPacketSize = endpoint->wMaxPacketSize;
            pipe.EndpointAddress = endpoint->bEndpointAddress;
            pipe.Interval = endpoint->bInterval;
            pipe.PipeType = static_cast<USBD_PIPE_TYPE>(endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK);
            // The handle is taken while `record` still owns the object; moving the unique_ptr
            // later leaves the address unchanged.
            pipe.PipeHandle = record.get();
            // MaximumTransferSize is the client's input, so a value it gave is kept and just 0 is
            // replaced by the default.
            if (pipe.MaximumTransferSize == 0) pipe.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            newPipes.push_back(std::move(record));
            ++pipeCount;
        }
        newTokens.push_back(std::make_unique<uint8_t>());
        info->Class = found->bInterfaceClass;
        info->SubClass = found->bInterfaceSubClass;
        info->Protocol = found->bInterfaceProtocol;
        info->InterfaceHandle = newTokens.back().get();
        // The number of endpoints actually found, which is below bNumEndpoints when the descriptor
        // ends early or the next interface begins too soon.
        info->NumberOfPipes = pipeCount;
        offset += info->Length;
    }

    if (status == kUsbdSuccess) {
        // Read before the loop below moves the tokens away, since a moved-from unique_ptr is null.
        select.ConfigurationHandle = newTokens.front().get();
        std::lock_guard guard(port.bus->lock);
        port.configuration = descriptor->bConfigurationValue;
        port.pipes.clear();
        for (auto& record : newPipes) {
            // The raw pointer has to be taken before the move on the next line empties `record`.
            // The store keeps the object; `pipes` says which handles are valid now.
            port.pipes.push_back(record.get());
            port.pipeStore.push_back(std::move(record));
        }
        for (auto& token : newTokens) port.tokens.push_back(std::move(token));
    }
    // The device is told after the port's state is in place and with the lock released, so it may
    // call into the bus from here.
    if (status == kUsbdSuccess) port.device->ConfigurationSelected(descriptor->bConfigurationValue);
    entry.value = descriptor->bConfigurationValue;
    entry.status = status;
    entry.completed = ntos::ElapsedSinceBoot();
    port.bus->Record(port, std::move(entry));
    return CompleteUrb(irp, urb, status);
}

// ---------------------------------------------------------------------------------------------
// Bulk transfers: handed to the device, completed when it (or the bus) says so

void Finish(Pending& pending)
{
    std::shared_ptr<Pending> self = std::move(pending.keepAlive);
    // A device may hold its transfer, and so this record, after the request is done: the record
    // lets go of its port then, or the two would hold each other.
    std::shared_ptr<Port> port = std::move(pending.port);
    PIRP irp = pending.irp;
    irp->IoStatus.Status = pending.status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// What the device holds: the record's Transfer, which keeps its record as long as it is held.
TransferPtr TransferOf(const std::shared_ptr<Pending>& pending)
{
    return TransferPtr(pending, &*pending->transfer);
}

// Runs exactly once per transfer, with the status that won, on a thread that holds the transfer.
void OnTransferDone(Pending& record, UsbdStatus status, std::vector<uint8_t> data)
{
    const std::shared_ptr<Pending> pending = record.shared_from_this();
    auto& transfer = pending->urb->UrbBulkOrInterruptTransfer;
    Port& port = *pending->port;
    TraceEntry& entry = pending->trace;
    if (pending->transfer->IsIn()) {
        const ULONG capacity = pending->transfer->Capacity();
        ULONG delivered = 0;
        if (status == kUsbdSuccess) {
            if (port.options.trace) entry.bytes = data;
            if (data.size() > capacity) {
                // The device sent more than the host asked for: babble, nothing is delivered.
                status = kUsbdDataOverrun;
            } else {
                delivered = static_cast<ULONG>(data.size());
                if (delivered != 0) std::memcpy(transfer.TransferBuffer, data.data(), delivered);
                if (delivered < capacity && !pending->transfer->ShortTransferOk() && port.options.strictShortTransfers) {
                    status = kUsbdErrorShortTransfer;
                }
            }
        }
        transfer.TransferBufferLength = delivered;
    } else if (status != kUsbdSuccess) {
        transfer.TransferBufferLength = 0;
    }
    transfer.Hdr.Status = static_cast<USBD_STATUS>(status);
    entry.status = status;
    if (port.options.trace) entry.completed = ntos::ElapsedSinceBoot();
    {
        std::lock_guard guard(port.bus->lock);
        std::erase(port.pending, pending);
    }
    port.bus->Record(port, std::move(entry));  // the record's last look at its trace

    bool complete = false;
    {
        std::lock_guard guard(pending->lock);
        pending->status = NtStatusFromUsbd(status);
        if (pending->phase == Pending::Phase::Submitting) {
            pending->resultReady = true;  // the dispatch routine completes it when the device returns
        } else if (IoSetCancelRoutine(pending->irp, nullptr) != nullptr || pending->cancelWaiting) {
            complete = true;
        } else {
            pending->resultReady = true;  // the running cancel routine completes it
        }
    }
    if (complete) Finish(*pending);
}

// The request is being cancelled and its cancel routine is no longer set: pull the transfer
// back from the device and complete the request once the transfer's end is known.
void CancelPending(Pending& record)
{
    std::shared_ptr<Pending> pending = record.shared_from_this();
    if (pending->transfer->Complete(kUsbdCanceled)) pending->port->device->Cancelled(TransferOf(pending));
    bool complete = false;
    {
        std::lock_guard guard(pending->lock);
        if (pending->resultReady) complete = true;
        else pending->cancelWaiting = true;
    }
    if (complete) Finish(*pending);
}

VOID NTAPI CancelTransfer(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CancelPending(*static_cast<Pending*>(irp->Tail.Overlay.DriverContext[0]));
}

NTSTATUS BulkTransfer(Port& port, PIRP irp, PURB urb)
{
    auto& request = urb->UrbBulkOrInterruptTransfer;
    if (urb->UrbHeader.Length < sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) ||
        (request.TransferBuffer == nullptr && request.TransferBufferLength != 0)) {
        return CompleteUrb(irp, urb, static_cast<UsbdStatus>(USBD_STATUS_INVALID_PARAMETER));
    }
    auto pending = std::allocate_shared<Pending>(RecyclingAllocator<Pending>{});
    pending->irp = irp;
    pending->urb = urb;
    PipeRecord pipe;
    {
        std::lock_guard guard(port.bus->lock);
        if (port.gone) return CompleteUrb(irp, urb, kUsbdDeviceGone);
        auto found = std::find(port.pipes.begin(), port.pipes.end(), static_cast<PipeRecord*>(request.PipeHandle));
        if (found == port.pipes.end()) {
            return CompleteUrb(irp, urb, static_cast<UsbdStatus>(USBD_STATUS_INVALID_PIPE_HANDLE));
        }
        pipe = **found;
        pending->port = port.bus->ports.at(port.pdo);
    }
    const uint8_t type = pipe.attributes & USB_ENDPOINT_TYPE_MASK;
    const bool in = USB_ENDPOINT_DIRECTION_IN(pipe.endpoint) != 0;
    if (type != USB_ENDPOINT_TYPE_BULK && type != USB_ENDPOINT_TYPE_INTERRUPT) {
        return CompleteUrb(irp, urb, static_cast<UsbdStatus>(USBD_STATUS_INVALID_PIPE_HANDLE));
    }
    // The pipe sets the direction, whatever the flags say, as the platform's bus driver does.
    std::vector<uint8_t> out;
    if (!in && request.TransferBufferLength != 0) {
        const auto* bytes = static_cast<const uint8_t*>(request.TransferBuffer);
        out.assign(bytes, bytes + request.TransferBufferLength);
    }
    TraceEntry& entry = pending->trace;
    if (port.options.trace) entry.submitted = ntos::ElapsedSinceBoot();
    entry.kind = TransferKind::Bulk;
    entry.endpoint = pipe.endpoint;
    entry.in = in;
    entry.requested = request.TransferBufferLength;
    entry.flags = request.TransferFlags;
    if (!in && port.options.trace) entry.bytes = out;

    pending->keepAlive = pending;
    irp->Tail.Overlay.DriverContext[0] = pending.get();
    // Whoever completes the transfer holds it, and with it the record the callback reaches.
    Pending* const record = pending.get();
    pending->transfer.emplace(
        pipe.endpoint, std::move(out), in ? request.TransferBufferLength : 0,
        (request.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0,
        [record](UsbdStatus status, std::vector<uint8_t> data) { OnTransferDone(*record, status, std::move(data)); });

    // Only a whole record joins the port's pending set: an unplug completes whatever it finds
    // there, from another thread.
    bool gone = false;
    {
        std::lock_guard guard(port.bus->lock);
        gone = port.gone;
        if (!gone) port.pending.push_back(pending);
        if (in) {
            ++port.bulkReads.count;
            port.bulkReads.lastLength = request.TransferBufferLength;
        }
    }
    if (gone) {
        pending->transfer->Complete(kUsbdDeviceGone);  // unplugged meanwhile: as the unplug would have
    } else {
        port.device->Submit(TransferOf(pending));
    }

    bool cancelledBeforeRoutine = false;
    {
        std::unique_lock guard(pending->lock);
        if (pending->resultReady) {
            // Completed already (inside Submit, or as gone): answer with the final status.
            guard.unlock();
            const NTSTATUS status = pending->status;
            Finish(*pending);
            return status;
        }
        pending->phase = Pending::Phase::Waiting;
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelTransfer);
        // A cancel that came before the routine was set found nothing to call. The look at the
        // request stays under the record's lock: once the lock is given back, the transfer's end
        // may complete the request on another thread, and the request may be gone.
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        cancelledBeforeRoutine = irp->Cancel != FALSE && IoSetCancelRoutine(irp, nullptr) != nullptr;
        IoReleaseCancelSpinLock(irql);
    }
    if (cancelledBeforeRoutine) CancelPending(*pending);
    return STATUS_PENDING;
}

// ---------------------------------------------------------------------------------------------
// Dispatch routines of the bus driver

NTSTATUS NTAPI BusInternalDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    auto urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    if (urb == nullptr) return CompleteNow(irp, STATUS_INVALID_PARAMETER);
    Port& port = *PortOf(deviceObject);
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        return GetDescriptor(port, irp, urb);
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return SelectConfiguration(port, irp, urb);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return BulkTransfer(port, irp, urb);
    default:
        return CompleteUrb(irp, urb, static_cast<UsbdStatus>(USBD_STATUS_INVALID_URB_FUNCTION));
    }
}

NTSTATUS NTAPI BusPnp(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_CAPABILITIES:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        status = STATUS_SUCCESS;
        break;
    default:
        break;  // a request the bus does not handle keeps the status it came with
    }
    NTSTATUS injected = STATUS_UNSUCCESSFUL;
    if (ntos::ShouldFail(ntos::FaultPoint::LowerPnp, 0, stack->MinorFunction, &injected)) status = injected;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI BusPower(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
    case IRP_MN_QUERY_POWER:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_WAIT_WAKE:
        status = STATUS_NOT_SUPPORTED;
        break;
    default:
        break;
    }
    NTSTATUS injected = STATUS_UNSUCCESSFUL;
    if (ntos::ShouldFail(ntos::FaultPoint::LowerPower, 0, stack->MinorFunction, &injected)) status = injected;
    if (NT_SUCCESS(status) && stack->MinorFunction == IRP_MN_SET_POWER &&
        stack->Parameters.Power.Type == DevicePowerState) {
        PoSetPowerState(deviceObject, DevicePowerState, stack->Parameters.Power.State);
    }
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI BusDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING)
{
    driverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = BusInternalDeviceControl;
    driverObject->MajorFunction[IRP_MJ_PNP] = BusPnp;
    driverObject->MajorFunction[IRP_MJ_POWER] = BusPower;
    return STATUS_SUCCESS;
}

// A function-local static is created on first use, so a Bus built during static initialization
// elsewhere finds a working lock.
std::mutex& BusCountLock()
{
    static std::mutex lock;
    return lock;
}

}  // namespace

NTSTATUS NtStatusFromUsbd(UsbdStatus status)
{
    switch (static_cast<USBD_STATUS>(status)) {
    case USBD_STATUS_SUCCESS:
        return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
        return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_BUFFER_TOO_SMALL:
        return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
        return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_NOT_SUPPORTED:
        return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_TIMEOUT:
        return STATUS_IO_TIMEOUT;
    default:
        // USBD codes with the top bit set are negative and count as errors, so C0000011 becomes
        // STATUS_UNSUCCESSFUL. Callers that need the exact reason read it from the URB.
        return USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
}

Bus::Bus() : state_(std::make_shared<State>())
{
    static unsigned busCount = 0;
    std::u16string name = u"\\Driver\\usbbus";
    {
        std::lock_guard guard(BusCountLock());
        for (char digit : std::to_string(++busCount)) name.push_back(static_cast<char16_t>(digit));
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    state_->driver = ntos::CreateDriver(name, BusDriverEntry, &status);
    if (state_->driver == nullptr || !NT_SUCCESS(status)) throw std::runtime_error("usbbus: the bus driver did not load");
}

Bus::~Bus()
{
    // The device objects are collected first because Remove takes the lock itself and erases from
    // the map. The driver is deleted last, after its devices.
    std::vector<PDEVICE_OBJECT> remaining;
    {
        std::lock_guard guard(state_->lock);
        for (auto& [pdo, port] : state_->ports) remaining.push_back(pdo);
    }
    for (PDEVICE_OBJECT pdo : remaining) Remove(pdo);
    ntos::DeleteDriver(state_->driver);
}

PDRIVER_OBJECT Bus::DriverObject() const { return state_->driver; }

PDEVICE_OBJECT Bus::Plug(std::shared_ptr<UsbDevice> device, PlugOptions options)
{
    if (!device) throw std::invalid_argument("usbbus: no device to plug");
    PDEVICE_OBJECT pdo = nullptr;
    const NTSTATUS status =
        IoCreateDevice(state_->driver, sizeof(PdoExtension), nullptr, FILE_DEVICE_USB, 0, FALSE, &pdo);
    if (!NT_SUCCESS(status) || pdo == nullptr) throw std::runtime_error("usbbus: no device object for the device");
    auto port = std::make_shared<Port>();
    port->bus = state_.get();
    port->pdo = pdo;
    port->device = std::move(device);
    port->options = options;
    // Set before the device object can be found through the map, as the dispatch routines reach
    // the port through this pointer.
    static_cast<PdoExtension*>(pdo->DeviceExtension)->port = port.get();
    {
        std::lock_guard guard(state_->lock);
        port->address = state_->nextAddress++;
        state_->ports.emplace(pdo, std::move(port));
    }
    // The I/O manager clears this flag just for devices created in the driver's entry routine;
    // while it is set, no other driver can attach on top.
    pdo->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
    return pdo;
}

// Simulates pulling the device. The port stays in the map, so Device and Trace still work until
// Remove. An unknown or already unplugged device is ignored.
void Bus::Unplug(PDEVICE_OBJECT pdo)
{
    std::shared_ptr<Port> port;
    std::vector<std::shared_ptr<Pending>> inFlight;
    {
        std::lock_guard guard(state_->lock);
        auto found = state_->ports.find(pdo);
        if (found == state_->ports.end() || found->second->gone) return;
        port = found->second;
        port->gone = true;
        port->configuration = 0;
        port->pipes.clear();
        inFlight.assign(port->pending.begin(), port->pending.end());
    }
    // Done without the bus's lock, which OnTransferDone takes. A transfer that has ended since the
    // copy keeps its first status, and the copied pointers keep the records alive.
    for (auto& pending : inFlight) pending->transfer->Complete(kUsbdDeviceGone);
    port->device->Unplugged();
}

void Bus::Remove(PDEVICE_OBJECT pdo)
{
    Unplug(pdo);
    {
        std::lock_guard guard(state_->lock);
        // Nothing erased means the device is unknown or already removed, and IoDeleteDevice must
        // not run for it again.
        if (state_->ports.erase(pdo) == 0) return;
    }
    IoDeleteDevice(pdo);
}

bool Bus::IsPlugged(PDEVICE_OBJECT pdo) const
{
    std::lock_guard guard(state_->lock);
    auto found = state_->ports.find(pdo);
    return found != state_->ports.end() && !found->second->gone;
}

std::shared_ptr<UsbDevice> Bus::Device(PDEVICE_OBJECT pdo) const
{
    std::lock_guard guard(state_->lock);
    auto found = state_->ports.find(pdo);
    return found == state_->ports.end() ? nullptr : found->second->device;
}

uint8_t Bus::SelectedConfiguration(PDEVICE_OBJECT pdo) const
{
    std::lock_guard guard(state_->lock);
    auto found = state_->ports.find(pdo);
    return found == state_->ports.end() ? 0 : found->second->configuration;
}

size_t Bus::PendingTransfers(PDEVICE_OBJECT pdo) const
{
    std::lock_guard guard(state_->lock);
    auto found = state_->ports.find(pdo);
    return found == state_->ports.end() ? 0 : found->second->pending.size();
}

Bus::BulkReads Bus::BulkReadsOf(PDEVICE_OBJECT pdo) const
{
    std::lock_guard guard(state_->lock);
    auto found = state_->ports.find(pdo);
    return found == state_->ports.end() ? BulkReads{} : found->second->bulkReads;
}

// Null returns the stored entries of all devices, removed ones included. For a given device they
// are picked by bus address, which is known just while its port is in the map, so after Remove the
// result is empty.
std::vector<TraceEntry> Bus::Trace(PDEVICE_OBJECT pdo) const
{
    std::lock_guard guard(state_->lock);
    if (pdo == nullptr) return {state_->trace.begin(), state_->trace.end()};
    auto found = state_->ports.find(pdo);
    if (found == state_->ports.end()) return {};
    std::vector<TraceEntry> mine;
    for (const TraceEntry& entry : state_->trace) {
        if (entry.device == found->second->address) mine.push_back(entry);
    }
    return mine;
}

void Bus::ClearTrace()
{
    std::lock_guard guard(state_->lock);
    state_->trace.clear();
    state_->traceDropped = 0;
}

void Bus::SetTraceCapacity(size_t entries)
{
    std::lock_guard guard(state_->lock);
    state_->traceCapacity = entries;
    // Shrinking from 5 stored entries to 2 discards the 3 oldest and adds 3 to the dropped count.
    while (state_->trace.size() > entries) {
        state_->trace.pop_front();
        ++state_->traceDropped;
    }
}

uint64_t Bus::TraceDropped() const
{
    std::lock_guard guard(state_->lock);
    return state_->traceDropped;
}

// An empty function turns listening off. A Record call that has already copied the previous
// listener may still call it after this returns, so whatever that listener uses must live that
// long.
void Bus::SetTraceListener(std::function<void(const TraceEntry&)> listener)
{
    std::lock_guard guard(state_->listenerLock);
    state_->listener = std::move(listener);
}

}  // namespace usbbus
