// Card data receive: card bytes come only when asked for, so the receive polls the terminal on
// the reader channel until it has the bytes it wants, a status ends it, or its deadline passes.
// Bytes the terminal delivers beyond what was wanted are kept, in order, for the next receive;
// after a card power-on the receive ends as soon as the bytes form a whole answer-to-reset.
// Between a reply without data and the next request the receive waits one USB frame, so a
// terminal that answers at once is not asked again and again without pause until the deadline.

#include <cstring>

#include "reader/reader.h"

namespace {

// The pause after a reply without data: one USB frame.
constexpr ULONG RDR_EMPTY_REPLY_PAUSE_MS = 1;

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
    if (*length > 0 && data == nullptr) {
        *length = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (*length == 0) {
        return STATUS_SUCCESS;  // nothing to collect, nothing to ask the terminal
    }
    auto* block =
        static_cast<RDR_RECEIVE_BLOCK*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(RDR_RECEIVE_BLOCK), SCS4_POOL_TAG));
    if (block == nullptr) {
        *length = 0;
        return STATUS_NO_MEMORY;
    }
    const NTSTATUS status = RdrReadCardDataIn(reader, block, data, length);
    ExFreePoolWithTag(block, SCS4_POOL_TAG);
    return status;
}

NTSTATUS RdrReadCardDataIn(PREADER_EXTENSION reader, RDR_RECEIVE_BLOCK* block, UCHAR* data, ULONG* length)
{
    if (length == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG wanted = *length;
    if ((wanted > 0 && data == nullptr) || block == nullptr) {
        *length = 0;
        return STATUS_INVALID_PARAMETER;
    }
    *length = 0;
    if (wanted == 0) {
        return STATUS_SUCCESS;  // nothing to collect, nothing to ask the terminal
    }

    RtlZeroMemory(block->Request, sizeof(block->Request));
    RtlZeroMemory(block->Reply, sizeof(block->Reply));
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
        return STATUS_SUCCESS;
    }
    if (residual > 0) {
        RtlCopyMemory(data, reader->ResidualBuffer, residual);
        delivered = residual;
        wanted -= residual;
    }
    reader->ResidualCount = 0;

    BOOLEAN answerOwed = FALSE;
    for (;;) {
        // A request whose answer did not come in time is asked for again by a read alone: sent
        // once more, it would be answered twice, and the late answer (card bytes among them)
        // taken for the new request's or dropped.
        if (!answerOwed) {
            const ULONG asked = wanted < RDR_MAX_PIECE_DATA ? wanted : RDR_MAX_PIECE_DATA;
            block->Request[0] = RDR_CHANNEL;
            block->Request[1] = (UCHAR)(asked & 0x3F);
            status = UsbBulkWriteWith(reader, &block->Transfer, block->Request, sizeof(block->Request));
            if (!NT_SUCCESS(status)) {
                break;
            }
        }
        ULONG received = 0;
        status = UsbBulkReadWith(reader, &block->Transfer, block->Reply, sizeof(block->Reply), &received);
        answerOwed = reader->UnansweredFrames != 0;
        if (!NT_SUCCESS(status) && status != STATUS_IO_TIMEOUT) {
            break;
        }
        const BOOLEAN transportTimedOut = status == STATUS_IO_TIMEOUT;
        // A transport time-out, a reply without 0xF1 (an empty transfer reads as zeros), a
        // count of 0 and the status bytes 0x90 and 0xA4 all mean: nothing there yet.
        BOOLEAN noData = TRUE;
        if (NT_SUCCESS(status) && block->Reply[0] == RDR_REPLY_CHANNEL) {
            const ULONG count = block->Reply[1];
            if (count >= 0x40) {
                if (count != RDR_STATUS_OK && count != RDR_STATUS_BUSY) {
                    status = RdrMapStatus(block->Reply);
                    break;
                }
            } else if (count > RDR_MAX_REPLY_DATA) {
                // The count claims more bytes than a reply can hold: the reply is malformed and
                // the stream can no longer be trusted, so nothing of it is taken.
                status = STATUS_DEVICE_DATA_ERROR;
                break;
            } else if (count > 0) {
                const UCHAR* cardBytes = &block->Reply[2];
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
        // The terminal answered, with nothing yet: give it a USB frame before asking again. A
        // transport time-out has already cost its own wait.
        if (!transportTimedOut) {
            RdrDelay(RDR_EMPTY_REPLY_PAUSE_MS);
        }
    }
    *length = delivered;
    return status;
}
