// The request rig of the card and vendor tests: buffered requests reach the library through the
// reader's device object, come back with the reported bytes, and a request the library keeps
// pending can be cancelled.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/smartcard_requests.h"

namespace {

NTSTATUS NTAPI KeepPending(PSMARTCARD_EXTENSION smartcard)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = smartcard->OsData->NotificationIrp;
    IoSetCancelRoutine(irp, [](PDEVICE_OBJECT device, PIRP cancelled) NTAPI {
        // Taken out of the library's slot under the cancel spin lock, then completed once.
        auto* extension = static_cast<DEVICE_EXTENSION*>(device->DeviceExtension);
        extension->SmartcardExtension.OsData->NotificationIrp = nullptr;
        cancelled->IoStatus.Status = STATUS_CANCELLED;
        cancelled->IoStatus.Information = 0;
        IoReleaseCancelSpinLock(cancelled->CancelIrql);
        IofCompleteRequest(cancelled, IO_NO_INCREMENT);
    });
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

TEST(SmartcardRequests, AttributeComesBackWithTheReportedBytesOnly)
{
    tallix_test::LibraryReader reader(">", {}, {.configure = false, .verifyScriptAtEnd = false});
    const char vendor[] = "Vorn";
    std::memcpy(reader.Smartcard()->VendorAttr.VendorName.Buffer, vendor, 4);
    reader.Smartcard()->VendorAttr.VendorName.Length = 4;
    tallix_test::RequestResult result =
        reader.Send(IOCTL_SMARTCARD_GET_ATTRIBUTE, tallix_test::Ulong(SCARD_ATTR_VENDOR_NAME), 32);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(result.output.begin(), result.output.end()), "Vorn");
}

TEST(SmartcardRequests, PendingTrackingRequestCanBeCancelled)
{
    tallix_test::LibraryReader reader(">", {{RDF_CARD_TRACKING, KeepPending}}, {.configure = false, .verifyScriptAtEnd = false});
    reader.Smartcard()->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    std::unique_ptr<tallix_test::PendingRequest> tracking = reader.Submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_FALSE(tracking->Completed());
    EXPECT_TRUE(tracking->Cancel());
    ASSERT_TRUE(tracking->Wait());
    EXPECT_EQ(tracking->Result().status, STATUS_CANCELLED);
}

}  // namespace
