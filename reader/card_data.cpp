// Card data receive: card bytes come only when asked for, so the receive polls the terminal on
// the reader channel until it has the bytes it wants, a status ends it, or its deadline passes.
// Bytes the terminal delivers beyond what was wanted are kept, in order, for the next receive;
// after a card power-on the receive ends as soon as the bytes form a whole answer-to-reset.

#include <cstring>

#include "reader/reader.h"

namespace {

struct RECEIVE_SCRATCH {
    UCHAR Request[2];
    UCHAR Reply[RDR_MAX_REPLY];
};

LONGLONG SystemTimeNow()
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

ULONG BitsSet(ULONG value)
{
    ULONG bits = 0;
    for (; value != 0; value &= value - 1) {
        ++bits;
    }
    return bits;
}

BOOLEAN CardIsAbsent(PREADER_EXTENSION reader)
{
    return reader->SmartcardExtension != nullptr &&
           reader->SmartcardExtension->ReaderCapabilities.CurrentState <= SCARD_ABSENT;
}

}  // namespace

BOOLEAN RdrIsAtrComplete(const UCHAR* atr, ULONG count)
{
    if (atr == nullptr || count < 2) {
        return FALSE;  // not even TS and T0 yet
    }
    ULONG expected = 2;
    const ULONG historicalBytes = atr[1] & 0x0F;
    ULONG interfaceBytes = atr[1] >> 4;  // which of TAi, TBi, TCi, TDi follow
    BOOLEAN checkByteFollows = FALSE;

    while (interfaceBytes != 0) {
        expected += BitsSet(interfaceBytes);
        if (expected > count) {
            return FALSE;
        }
        if ((interfaceBytes & 0x8) == 0) {
            break;  // no TDi: the interface bytes end here
        }
        const UCHAR td = atr[expected - 1];
        interfaceBytes = td >> 4;
        // A check byte TCK ends the answer as soon as any TDi names a protocol other than
        // T=0, also when a later TDi names T=0 again: stopping a byte early would leave the
        // TCK behind in the terminal and hand the library an answer it must refuse.
        if ((td & 0x0F) != 0) {
            checkByteFollows = TRUE;
        }
    }
    expected += historicalBytes;
    if (checkByteFollows) {
        expected += 1;
    }
    return expected <= count;
}

NTSTATUS RdrReadCardData(PREADER_EXTENSION reader, UCHAR* data, ULONG* length)
{
    if (length == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG wanted = *length;
    if (wanted > 0 && data == nullptr) {
        *length = 0;
        return STATUS_INVALID_PARAMETER;
    }
    *length = 0;
    if (wanted == 0) {
        return STATUS_SUCCESS;  // nothing to collect, nothing to ask the terminal
    }

    RECEIVE_SCRATCH* scratch =
        static_cast<RECEIVE_SCRATCH*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(RECEIVE_SCRATCH), SCS4_POOL_TAG));
    if (scratch == nullptr) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(scratch, sizeof(*scratch));
    const LONGLONG deadline = SystemTimeNow() + (LONGLONG)reader->ReadTimeout * RDR_SYSTEM_TIME_PER_MS;
    ULONG delivered = 0;
    NTSTATUS status = STATUS_SUCCESS;

    // Residual bytes of an earlier reply come first, oldest first.
    ULONG residual = reader->ResidualCount;
    if (residual > sizeof(reader->ResidualBuffer)) {
        residual = sizeof(reader->ResidualBuffer);
    }
    if (residual >= wanted) {
        RtlCopyMemory(data, reader->ResidualBuffer, wanted);
        RtlMoveMemory(reader->ResidualBuffer, reader->ResidualBuffer + wanted, residual - wanted);
        reader->ResidualCount = residual - wanted;
        *length = wanted;
        ExFreePoolWithTag(scratch, SCS4_POOL_TAG);
        return STATUS_SUCCESS;
    }
    if (residual > 0) {
        RtlCopyMemory(data, reader->ResidualBuffer, residual);
        delivered = residual;
        wanted -= residual;
    }
    reader->ResidualCount = 0;

    for (;;) {
        const ULONG asked = wanted < RDR_MAX_PIECE_DATA ? wanted : RDR_MAX_PIECE_DATA;
        scratch->Request[0] = RDR_CHANNEL;
        scratch->Request[1] = (UCHAR)(asked & 0x3F);
        status = UsbBulkWrite(reader, scratch->Request, sizeof(scratch->Request));
        if (!NT_SUCCESS(status)) {
            break;
        }
        ULONG received = 0;
        status = UsbBulkRead(reader, scratch->Reply, sizeof(scratch->Reply), &received);
        if (!NT_SUCCESS(status) && status != STATUS_IO_TIMEOUT) {
            break;
        }
        // A transport time-out, a reply without 0xF1 (an empty transfer reads as zeros), a
        // count of 0 and the status bytes 0x90 and 0xA4 all mean: nothing there yet.
        BOOLEAN noData = TRUE;
        if (NT_SUCCESS(status) && scratch->Reply[0] == RDR_REPLY_CHANNEL) {
            const ULONG count = scratch->Reply[1];
            if (count >= 0x40) {
                if (count != RDR_STATUS_OK && count != RDR_STATUS_BUSY) {
                    status = RdrMapStatus(scratch->Reply);
                    break;
                }
            } else if (count > RDR_MAX_REPLY_DATA) {
                // The count claims more bytes than a reply can hold: the reply is malformed and
                // the stream can no longer be trusted, so nothing of it is taken.
                status = STATUS_DEVICE_DATA_ERROR;
                break;
            } else if (count > 0) {
                const UCHAR* cardBytes = &scratch->Reply[2];
                if (count < wanted) {
                    RtlCopyMemory(data + delivered, cardBytes, count);
                    delivered += count;
                    wanted -= count;
                    noData = FALSE;
                } else {
                    RtlCopyMemory(data + delivered, cardBytes, wanted);
                    delivered += wanted;
                    const ULONG surplus = count - wanted;  // at most 61, so it fits the residual buffer
                    RtlCopyMemory(reader->ResidualBuffer, cardBytes + wanted, surplus);
                    reader->ResidualCount = surplus;
                    status = STATUS_SUCCESS;
                    break;
                }
            }
        }
        if (!noData) {
            continue;  // data keeps coming: the deadline applies only while none does
        }
        if (SystemTimeNow() >= deadline) {
            reader->ResidualCount = 0;
            status = STATUS_IO_TIMEOUT;
            break;
        }
        if (CardIsAbsent(reader)) {
            status = STATUS_NO_MEDIA;
            break;
        }
        // A whole answer-to-reset ends the receive whatever its length: a valid answer of two
        // bytes (3B 00) would otherwise run into the deadline with too few bytes for the data
        // phase to accept, and one of three or four bytes would cost the whole deadline.
        if (reader->AtrMode && RdrIsAtrComplete(data, delivered)) {
            status = STATUS_SUCCESS;
            break;
        }
    }
    *length = delivered;
    ExFreePoolWithTag(scratch, SCS4_POOL_TAG);
    return status;
}
