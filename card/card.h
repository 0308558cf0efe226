// The smart card services: the reader callbacks that the smart card library calls for the
// standard requests (card power and answer-to-reset, protocol selection, T=0 and T=1
// transmission, card tracking) and the card polling thread. This header is the card services'
// interface to the rest of the driver.
//
// Every callback runs at passive level on the thread of the device-control request, inside the
// library's handling of it, while the request gate holds the reader's DeviceControlMutex; none
// of them takes that mutex itself.
#pragma once

#include "reader/reader.h"
#include "smclib.h"
#include "wdm.h"

// The card polling thread polls every 500 ms (relative, in 100 ns units).
#define CARD_POLL_INTERVAL (-5000000LL)

// Card power and answer-to-reset (RDF_CARD_POWER). The action is MinorIoControlCode.
NTSTATUS NTAPI CardPower(PSMARTCARD_EXTENSION smartcardExtension);
// The terminal's power-on sequence with its one retry. `atrLength` is in and out: the capacity
// of `atr` on entry, the number of answer-to-reset bytes received on success. An answer of fewer
// than 2 bytes fails with STATUS_UNRECOGNIZED_MEDIA; after any failure the card is unpowered.
NTSTATUS CardPowerOn(PREADER_EXTENSION reader, BOOLEAN warm, UCHAR* atr, ULONG* atrLength);
NTSTATUS CardPowerOff(PREADER_EXTENSION reader);

// Protocol and speed selection (RDF_SET_PROTOCOL). The protocol mask is MinorIoControlCode.
NTSTATUS NTAPI CardSetProtocol(PSMARTCARD_EXTENSION smartcardExtension);

// Transmission (RDF_TRANSMIT), by the selected protocol.
NTSTATUS NTAPI CardTransmit(PSMARTCARD_EXTENSION smartcardExtension);
NTSTATUS CardTransmitT0(PSMARTCARD_EXTENSION smartcardExtension);
// One T=0 command: `requestLength` is 5 for a command that receives data, 5 + P3 for one that
// sends data. `reply` must hold P3 + 2 bytes (258 when P3 is 0) for a receiving command and 2
// for a sending one. `replyLength` may be null; it is written only on success.
NTSTATUS CardT0Exchange(PREADER_EXTENSION reader, const UCHAR* request, ULONG requestLength, UCHAR* reply,
                        ULONG* replyLength);
// One T=1 command through the library's block protocol. IoRequest is set as for a standard
// transmit request; the reply buffer must hold at least the 8-byte SCARD_IO_REQUEST header.
NTSTATUS CardTransmitT1(PSMARTCARD_EXTENSION smartcardExtension);

// Shared by the card exchanges.
// Hands `length` bytes to the terminal as card data and has it send them to the card (command
// 0x82). A write that fails ends it with its status, and 0x82 is not sent; otherwise the
// terminal's answer to 0x82 decides.
NTSTATUS CardSendToCard(PREADER_EXTENSION reader, const UCHAR* bytes, ULONG length);
// The receive deadline (ms) for the protocol in CardCapabilities.Protocol.Selected: the block
// waiting time for T=1, else the work waiting time, at least 250 ms.
ULONG CardProtocolReadTimeout(PSMARTCARD_EXTENSION smartcardExtension);

// Card presence tracking.
// Reads the card status and brings ReaderCapabilities.CurrentState up to date.
NTSTATUS CardUpdateState(PSMARTCARD_EXTENSION smartcardExtension);
// RDF_CARD_TRACKING: keeps the library's is-present / is-absent request pending, with
// CardTrackingCancel as its cancel routine. A request already cancelled before that routine
// could be installed is left to the library, which completes it with STATUS_CANCELLED once
// this returns that status.
NTSTATUS NTAPI CardTracking(PSMARTCARD_EXTENSION smartcardExtension);
// Cancel routine of the pending tracking request: entered at DISPATCH_LEVEL with the cancel
// spin lock held (by the I/O manager, or by the cleanup path, which stores the level to return
// to in the request's CancelIrql), and gives that lock back.
VOID NTAPI CardTrackingCancel(PDEVICE_OBJECT deviceObject, PIRP irp);
// Completes the pending tracking request, if there is one, with success (or STATUS_CANCELLED
// when it was cancelled before its cancel routine was in place). Only while no device-control
// request is inside the library: under DeviceControlMutex, or on the start, wake-up and
// teardown paths.
VOID CardCompleteTracking(PSMARTCARD_EXTENSION smartcardExtension);
// The first half of CardCompleteTracking, for a caller that must give a lock back before it
// completes the request (with DrvCompleteRequest): takes the pending request out of
// OsData.NotificationIrp under the cancel spin lock (null when none waits) and tells the status
// to complete it with.
PIRP CardTakeTrackingRequest(PSMARTCARD_EXTENSION smartcardExtension, NTSTATUS* completion);
// Start routine of the card polling thread; the context is the reader's DEVICE_EXTENSION.
VOID NTAPI CardPollThread(PVOID deviceExtension);
// Passive level. Starts the reader's polling thread (PollStop cleared, the handle kept in
// PollThreadHandle) unless one is running already, so a reader never has two; one that was told
// to end (PollStop signalled) but not waited for is waited for and closed first.
NTSTATUS CardStartPollThread(PDEVICE_EXTENSION deviceExtension);
// Passive level. Tells the polling thread to end, waits until it has ended and closes its
// handle, leaving PollThreadHandle null; without a thread it only signals PollStop. The caller
// must not hold DeviceControlMutex (the thread may be waiting for it to finish its poll). After
// it returns, nothing of the thread uses the reader's records any more.
VOID CardStopPollThread(PDEVICE_EXTENSION deviceExtension);
