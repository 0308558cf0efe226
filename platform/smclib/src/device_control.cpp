// SmartcardDeviceControl: the standard reader requests, checked and decoded here before the
// reader's callbacks see them; every other code goes to the reader's vendor callback.
//
// Layouts (all requests are METHOD_BUFFERED, so input and output share one buffer):
//   power            in: ULONG action (SCARD_POWER_DOWN, SCARD_COLD_RESET, SCARD_WARM_RESET);
//                    out: the ATR after a reset
//   set protocol     in: ULONG protocol mask (SCARD_PROTOCOL_DEFAULT asks for the default
//                    speed); out: ULONG the protocol selected
//   transmit         in: SCARD_IO_REQUEST, protocol information, the command;
//                    out: SCARD_IO_REQUEST, the answer
//   is present/absent no buffers; pending until the card arrives or leaves
//   get state        out: ULONG CurrentState
//   get attribute    in: ULONG tag; out: the value
//   set attribute    in: ULONG tag, the value
//   get last error   out: ULONG LastError
// Vendor requests: MinorIoControlCode holds the protocols that card and reader both offer, so a
// vendor request that negotiates anew (a code that sets a new bit rate, say) asks for those.
#include "smclib_private.h"

namespace {

constexpr ULONG kHeaderLength = sizeof(SCARD_IO_REQUEST);

struct Request {
    PSMARTCARD_EXTENSION Extension;
    PIRP Irp;
    ULONG Code;
    ULONG InputLength;
    ULONG OutputLength;
    PUCHAR Buffer;
};

BOOLEAN CardAbsent(PSMARTCARD_EXTENSION smartcardExtension)
{
    return smartcardExtension->ReaderCapabilities.CurrentState <= SCARD_ABSENT;
}

NTSTATUS CallReader(PSMARTCARD_EXTENSION smartcardExtension, ULONG slot)
{
    PREADER_FUNCTION function = smartcardExtension->ReaderFunction[slot];
    if (function == nullptr) return STATUS_NOT_SUPPORTED;
    return function(smartcardExtension);
}

BOOLEAN InputUlong(const Request& request, PULONG value)
{
    if (request.Buffer == nullptr || request.InputLength < sizeof(ULONG)) return FALSE;
    *value = SmclibLoadUlong(request.Buffer);
    return TRUE;
}

NTSTATUS ReplyBytes(const Request& request, const void* data, ULONG length)
{
    if (request.Buffer == nullptr || request.OutputLength < length) return STATUS_BUFFER_TOO_SMALL;
    memmove(request.Buffer, data, length);
    request.Irp->IoStatus.Information = length;
    return STATUS_SUCCESS;
}

NTSTATUS ReplyUlong(const Request& request, ULONG value) { return ReplyBytes(request, &value, sizeof value); }

NTSTATUS ReplyByte(const Request& request, UCHAR value) { return ReplyBytes(request, &value, 1); }

NTSTATUS Power(const Request& request)
{
    PSMARTCARD_EXTENSION extension = request.Extension;
    ULONG action;
    if (!InputUlong(request, &action)) return STATUS_INVALID_PARAMETER;
    if (action != SCARD_POWER_DOWN && action != SCARD_COLD_RESET && action != SCARD_WARM_RESET) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (CardAbsent(extension)) return STATUS_NO_MEDIA;
    if (extension->ReaderFunction[RDF_CARD_POWER] == nullptr) return STATUS_NOT_SUPPORTED;
    extension->MinorIoControlCode = action;
    // A new card session: whatever a negotiation learned about the last one no longer holds.
    SmclibResetT1Session(extension);
    if (action != SCARD_POWER_DOWN) extension->CardCapabilities.PtsData.Type = PTS_TYPE_OPTIMAL;
    return CallReader(extension, RDF_CARD_POWER);
}

NTSTATUS SetProtocol(const Request& request)
{
    PSMARTCARD_EXTENSION extension = request.Extension;
    ULONG mask;
    if (!InputUlong(request, &mask)) return STATUS_INVALID_PARAMETER;
    if (request.OutputLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;  // the callback writes the result there
    if (CardAbsent(extension)) return STATUS_NO_MEDIA;
    if (extension->ReaderCapabilities.CurrentState < SCARD_NEGOTIABLE) return STATUS_INVALID_DEVICE_STATE;  // no ATR yet
    if (extension->ReaderFunction[RDF_SET_PROTOCOL] == nullptr) return STATUS_NOT_SUPPORTED;
    PTS_DATA& pts = extension->CardCapabilities.PtsData;
    if (mask & SCARD_PROTOCOL_DEFAULT) {
        pts.Type = PTS_TYPE_DEFAULT;
        pts.Fl = 1;
        pts.Dl = 1;
    }
    extension->MinorIoControlCode = mask & ~SCARD_PROTOCOL_DEFAULT;
    const NTSTATUS status = CallReader(extension, RDF_SET_PROTOCOL);
    if (NT_SUCCESS(status)) {
        // The speed in force may have changed, and the block protocol starts afresh.
        SmclibComputeTimes(extension);
        SmclibResetT1Session(extension);
    }
    return status;
}

NTSTATUS Transmit(const Request& request)
{
    PSMARTCARD_EXTENSION extension = request.Extension;
    if (CardAbsent(extension)) return STATUS_NO_MEDIA;
    if (extension->ReaderCapabilities.CurrentState != SCARD_SPECIFIC) return STATUS_INVALID_DEVICE_STATE;
    if (request.Buffer == nullptr || request.InputLength < kHeaderLength) return STATUS_INVALID_PARAMETER;
    const ULONG protocol = SmclibLoadUlong(request.Buffer);
    const ULONG pciLength = SmclibLoadUlong(request.Buffer + 4);
    if (pciLength < kHeaderLength || pciLength > request.InputLength) return STATUS_INVALID_PARAMETER;
    const ULONG selected = extension->CardCapabilities.Protocol.Selected;
    if (protocol != selected) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG commandLength = request.InputLength - pciLength;
    if (selected != SCARD_PROTOCOL_RAW && commandLength < 4) return STATUS_INVALID_PARAMETER;  // CLA INS P1 P2
    const ULONG leastAnswer = selected == SCARD_PROTOCOL_RAW ? 0 : 2;  // SW1 SW2
    if (request.OutputLength < kHeaderLength + leastAnswer) return STATUS_BUFFER_TOO_SMALL;
    if (extension->ReaderFunction[RDF_TRANSMIT] == nullptr) return STATUS_NOT_SUPPORTED;

    SMCLIB_PRIVATE* library = SmclibPrivate(extension);
    library->TransmitIrp = request.Irp;
    library->TransmitOffset = pciLength;
    library->TransmitLength = commandLength;
    extension->MinorIoControlCode = selected;
    return CallReader(extension, RDF_TRANSMIT);
}

// Is-present and is-absent: answered at once when already true, else kept pending in
// OsData.NotificationIrp for the reader's card-tracking callback. Sets *owned to FALSE when the
// request is no longer the dispatcher's to complete.
NTSTATUS Tracking(const Request& request, BOOLEAN* owned)
{
    PSMARTCARD_EXTENSION extension = request.Extension;
    const BOOLEAN wantPresent = request.Code == IOCTL_SMARTCARD_IS_PRESENT;
    if (wantPresent != CardAbsent(extension)) return STATUS_SUCCESS;
    if (extension->ReaderFunction[RDF_CARD_TRACKING] == nullptr) return STATUS_NOT_SUPPORTED;

    // Pending before it is published: from then on another path (a card change, a wake-up,
    // a cancel) may complete it before the callback returns. Only this routine, one request
    // at a time, stores a request there.
    POS_DEP_DATA osData = extension->OsData;
    {
        NotificationSlotLock lock(osData);
        if (osData->NotificationIrp != nullptr) return STATUS_DEVICE_BUSY;  // one card-tracking request at a time
        IoMarkIrpPending(request.Irp);
        osData->NotificationIrp = request.Irp;
    }
    *owned = FALSE;
    const NTSTATUS status = CallReader(extension, RDF_CARD_TRACKING);
    if (status == STATUS_PENDING) return STATUS_PENDING;

    // The callback did not keep the request: take it back, unless it has gone already.
    BOOLEAN takenBack = FALSE;
    {
        NotificationSlotLock lock(osData);
        if (osData->NotificationIrp == request.Irp) {
            osData->NotificationIrp = nullptr;
            IoSetCancelRoutine(request.Irp, nullptr);
            takenBack = TRUE;
        }
    }
    if (takenBack) {
        request.Irp->IoStatus.Status = status;
        request.Irp->IoStatus.Information = 0;
        IoCompleteRequest(request.Irp, IO_NO_INCREMENT);
    }
    return STATUS_PENDING;
}

ULONG ClockInForce(PSMARTCARD_EXTENSION extension)
{
    const auto& clock = extension->ReaderCapabilities.CLKFrequency;
    return clock.Default != 0 ? clock.Default : clock.Max;
}

NTSTATUS GetAttribute(const Request& request)
{
    PSMARTCARD_EXTENSION extension = request.Extension;
    ULONG tag;
    if (!InputUlong(request, &tag)) return STATUS_INVALID_PARAMETER;
    const VENDOR_ATTR& vendor = extension->VendorAttr;
    const SCARD_READER_CAPABILITIES& reader = extension->ReaderCapabilities;
    const SCARD_CARD_CAPABILITIES& card = extension->CardCapabilities;
    auto text = [&](const UCHAR* buffer, USHORT length) {
        return ReplyBytes(request, buffer, length < MAXIMUM_ATTR_STRING_LENGTH ? length : MAXIMUM_ATTR_STRING_LENGTH);
    };
    // Parameters of the protocol in force exist only once one is selected.
    auto inForce = [&](ULONG protocol, ULONG value) -> NTSTATUS {
        if (CardAbsent(extension)) return STATUS_NO_MEDIA;
        if (reader.CurrentState != SCARD_SPECIFIC) return STATUS_INVALID_DEVICE_STATE;
        if (protocol != 0 && card.Protocol.Selected != protocol) return STATUS_INVALID_DEVICE_STATE;
        return ReplyUlong(request, value);
    };
    switch (tag) {
    case SCARD_ATTR_VENDOR_NAME:
        return text(vendor.VendorName.Buffer, vendor.VendorName.Length);
    case SCARD_ATTR_VENDOR_IFD_TYPE:
        return text(vendor.IfdType.Buffer, vendor.IfdType.Length);
    case SCARD_ATTR_VENDOR_IFD_VERSION:
        // 0xMMmmbbbb: major, minor, build.
        return ReplyUlong(request, static_cast<ULONG>(vendor.IfdVersion.VersionMajor) << 24 |
                                       static_cast<ULONG>(vendor.IfdVersion.VersionMinor) << 16 |
                                       vendor.IfdVersion.BuildNumber);
    case SCARD_ATTR_VENDOR_IFD_SERIAL_NO:
        if (vendor.IfdSerialNo.Length == 0) return STATUS_NOT_SUPPORTED;
        return text(vendor.IfdSerialNo.Buffer, vendor.IfdSerialNo.Length);
    case SCARD_ATTR_CHANNEL_ID:
        // 0xDDDDCCCC: the channel's type, then its number.
        return ReplyUlong(request, reader.ReaderType << 16 | (reader.Channel & 0xFFFF));
    case SCARD_ATTR_DEVICE_UNIT:
        return ReplyUlong(request, vendor.UnitNo);
    case SCARD_ATTR_PROTOCOL_TYPES:
        return ReplyUlong(request, reader.SupportedProtocols);
    case SCARD_ATTR_DEFAULT_CLK:
        return ReplyUlong(request, reader.CLKFrequency.Default);
    case SCARD_ATTR_MAX_CLK:
        return ReplyUlong(request, reader.CLKFrequency.Max);
    case SCARD_ATTR_DEFAULT_DATA_RATE:
        return ReplyUlong(request, reader.DataRate.Default);
    case SCARD_ATTR_MAX_DATA_RATE:
        return ReplyUlong(request, reader.DataRate.Max);
    case SCARD_ATTR_MAX_IFSD:
        return ReplyUlong(request, reader.MaxIFSD);
    case SCARD_ATTR_POWER_MGMT_SUPPORT:
        return ReplyUlong(request, reader.PowerMgmtSupport);
    case SCARD_ATTR_CHARACTERISTICS:
        return ReplyUlong(request, reader.MechProperties);
    case SCARD_ATTR_ICC_PRESENCE:
        // 0 not present, 1 present, 2 present and swallowed.
        return ReplyByte(request, CardAbsent(extension) ? 0 : reader.CurrentState == SCARD_SWALLOWED ? 2 : 1);
    case SCARD_ATTR_ICC_INTERFACE_STATUS:
        return ReplyByte(request, reader.CurrentState >= SCARD_POWERED ? 1 : 0);
    case SCARD_ATTR_ATR_STRING:
        if (CardAbsent(extension)) return STATUS_NO_MEDIA;
        if (card.ATR.Length == 0 || card.ATR.Length > MAX_ATR_BUFFER) return STATUS_INVALID_DEVICE_STATE;
        return ReplyBytes(request, card.ATR.Buffer, card.ATR.Length);
    case SCARD_ATTR_CURRENT_PROTOCOL_TYPE:
        return inForce(0, card.Protocol.Selected);
    case SCARD_ATTR_CURRENT_CLK:
        return inForce(0, ClockInForce(extension));
    case SCARD_ATTR_CURRENT_F:
        return inForce(0, SmclibF(card.Fl));
    case SCARD_ATTR_CURRENT_D:
        return inForce(0, SmclibD(card.Dl));
    case SCARD_ATTR_CURRENT_N:
        return inForce(0, card.N);
    case SCARD_ATTR_CURRENT_W:
        return inForce(SCARD_PROTOCOL_T0, card.T0.WI);
    case SCARD_ATTR_CURRENT_IFSC:
        return inForce(SCARD_PROTOCOL_T1, extension->T1.IFSC);
    case SCARD_ATTR_CURRENT_IFSD:
        return inForce(SCARD_PROTOCOL_T1, extension->T1.IFSD);
    case SCARD_ATTR_CURRENT_BWT:
        return inForce(SCARD_PROTOCOL_T1, card.T1.BWT);
    case SCARD_ATTR_CURRENT_CWT:
        return inForce(SCARD_PROTOCOL_T1, card.T1.CWT);
    case SCARD_ATTR_CURRENT_EBC_ENCODING:
        return inForce(SCARD_PROTOCOL_T1, card.T1.EDC);
    case SCARD_ATTR_EXTENDED_BWT: {
        const ULONGLONG extended = static_cast<ULONGLONG>(card.T1.BWT) * (extension->T1.Wtx != 0 ? extension->T1.Wtx : 1);
        return inForce(SCARD_PROTOCOL_T1, extended > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(extended));
    }
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS SetAttribute(const Request& request)
{
    ULONG tag;
    if (!InputUlong(request, &tag)) return STATUS_INVALID_PARAMETER;
    switch (tag) {
    case SCARD_ATTR_SUPRESS_T1_IFS_REQUEST: {
        // The value, when given, switches the suppression on (non-zero) or off.
        BOOLEAN suppress = TRUE;
        if (request.InputLength >= 2 * sizeof(ULONG)) suppress = SmclibLoadUlong(request.Buffer + sizeof(ULONG)) != 0;
        SmclibPrivate(request.Extension)->SuppressIfsRequest = suppress;
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

// Every other code: the reader's vendor callback. MinorIoControlCode holds the protocols that
// the card (by its last ATR) and the reader both offer, or 0 without a powered card, so that a
// vendor request that negotiates anew asks for what can be had.
NTSTATUS Vendor(const Request& request, BOOLEAN* owned)
{
    PSMARTCARD_EXTENSION extension = request.Extension;
    if (extension->ReaderFunction[RDF_IOCTL_VENDOR] == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    SCARD_CARD_CAPABILITIES& card = extension->CardCapabilities;
    const BOOLEAN powered = !CardAbsent(extension) && card.ATR.Length != 0;
    extension->MinorIoControlCode = powered ? card.Protocol.Supported & extension->ReaderCapabilities.SupportedProtocols : 0;
    const ULONG selectedBefore = card.Protocol.Selected;
    const UCHAR flBefore = card.Fl, dlBefore = card.Dl;
    const NTSTATUS status = CallReader(extension, RDF_IOCTL_VENDOR);
    if (status == STATUS_PENDING) {
        *owned = FALSE;  // the reader completes it
        return status;
    }
    // A vendor request may have negotiated: keep the times and the block protocol in step.
    if (card.Fl != flBefore || card.Dl != dlBefore || card.Protocol.Selected != selectedBefore) {
        SmclibComputeTimes(extension);
        if (card.Protocol.Selected != selectedBefore) SmclibResetT1Session(extension);
    }
    return status;
}

NTSTATUS Dispatch(const Request& request, BOOLEAN* owned)
{
    PSMARTCARD_EXTENSION extension = request.Extension;
    switch (request.Code) {
    case IOCTL_SMARTCARD_POWER:
        return Power(request);
    case IOCTL_SMARTCARD_SET_PROTOCOL:
        return SetProtocol(request);
    case IOCTL_SMARTCARD_TRANSMIT:
        return Transmit(request);
    case IOCTL_SMARTCARD_IS_PRESENT:
    case IOCTL_SMARTCARD_IS_ABSENT:
        return Tracking(request, owned);
    case IOCTL_SMARTCARD_GET_STATE:
        return ReplyUlong(request, extension->ReaderCapabilities.CurrentState);
    case IOCTL_SMARTCARD_GET_ATTRIBUTE:
        return GetAttribute(request);
    case IOCTL_SMARTCARD_SET_ATTRIBUTE:
        return SetAttribute(request);
    case IOCTL_SMARTCARD_GET_LAST_ERROR:
        return ReplyUlong(request, extension->LastError);
    case IOCTL_SMARTCARD_EJECT:
        return CallReader(extension, RDF_CARD_EJECT);
    case IOCTL_SMARTCARD_SWALLOW:
        if (CardAbsent(extension)) return STATUS_NO_MEDIA;
        return CallReader(extension, RDF_READER_SWALLOW);
    case IOCTL_SMARTCARD_CONFISCATE:
        if (CardAbsent(extension)) return STATUS_NO_MEDIA;
        return CallReader(extension, RDF_CARD_CONFISCATE);
    case IOCTL_SMARTCARD_GET_PERF_CNTR:
        return STATUS_NOT_SUPPORTED;  // no performance counters are kept
    default:
        return Vendor(request, owned);
    }
}

NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION smartcardExtension, PIRP irp)
{
    if (irp == nullptr) return STATUS_INVALID_PARAMETER;
    irp->IoStatus.Information = 0;
    SMCLIB_PRIVATE* library = SmclibPrivate(smartcardExtension);
    if (library == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_STATE);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);

    // One request of a reader at a time.
    POS_DEP_DATA osData = smartcardExtension->OsData;
    KIRQL irql;
    KeAcquireSpinLock(&osData->SpinLock, &irql);
    const BOOLEAN busy = osData->CurrentIrp != nullptr;
    if (!busy) osData->CurrentIrp = irp;
    KeReleaseSpinLock(&osData->SpinLock, irql);
    if (busy) return Complete(irp, STATUS_DEVICE_BUSY);

    // A T=1 exchange the driver broke off in an earlier request is over.
    SmclibAbandonT1Exchange(smartcardExtension);
    library->TransmitIrp = nullptr;

    Request request;
    request.Extension = smartcardExtension;
    request.Irp = irp;
    request.Code = stack->Parameters.DeviceIoControl.IoControlCode;
    request.InputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    request.OutputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    request.Buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (request.Buffer == nullptr) {
        request.InputLength = 0;
        request.OutputLength = 0;
    }

    auto& io = smartcardExtension->IoRequest;
    io.Information = &irp->IoStatus.Information;
    io.RequestBuffer = request.Buffer;
    io.RequestBufferLength = request.InputLength;
    io.ReplyBuffer = request.Buffer;
    io.ReplyBufferLength = request.OutputLength;
    smartcardExtension->MajorIoControlCode = request.Code;
    smartcardExtension->MinorIoControlCode = 0;

    BOOLEAN owned = TRUE;
    const NTSTATUS status = Dispatch(request, &owned);

    // A T=1 exchange lives within one request: one the reader did not carry to its end (its
    // terminal failed) is over now, and the next command resynchronises first.
    if (status != STATUS_PENDING) SmclibAbandonT1Exchange(smartcardExtension);
    library->TransmitIrp = nullptr;
    KeAcquireSpinLock(&osData->SpinLock, &irql);
    osData->CurrentIrp = nullptr;
    KeReleaseSpinLock(&osData->SpinLock, irql);

    // The status completes the request, except STATUS_PENDING: then the reader keeps it (and
    // has marked it pending) and completes it later.
    if (!owned || status == STATUS_PENDING) return STATUS_PENDING;
    return Complete(irp, status);
}
