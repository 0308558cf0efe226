// The host-side reader assembly: the records it links, the library it starts on request, the
// configuration it runs on request, and what it reports and gives back when a step fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ntos/machine.h"
#include "reader_stack.h"
#include "usb_bus.h"
#include "usb_scripted.h"

namespace {

using tallix_host::ReaderOnBus;
using tallix_host::ReaderStack;

// Any message handed to the callback becomes a test failure. ADD_FAILURE does not end the test, so
// the remaining checks still run.
std::shared_ptr<usbbus::ScriptedDevice> SilentDevice()
{
    return std::make_shared<usbbus::ScriptedDevice>("", [](const std::string& message) { ADD_FAILURE() << message; });
}

// A machine and the bus with one silent device plugged, for stacks the test builds itself.
class ReaderStackOnBus : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the bus comes up after the machine
    // and goes before it, and pdo needs a finished bus to plug into.
    ntos::Machine machine;
    usbbus::Bus bus;
    PDEVICE_OBJECT pdo = bus.Plug(SilentDevice());
};

// Holds a copy of one call to the failure handler, so it can be checked after the stack is gone.
struct Reported {
    std::string what;
    NTSTATUS status;
};

TEST(ReaderStack, LinksTheRecordsBothWaysOverThePdo)
{
    ReaderOnBus rig(SilentDevice());
    DEVICE_EXTENSION* extension = rig.Extension();
    EXPECT_EQ(extension->DeviceObject, rig.ReaderDevice());
    EXPECT_EQ(extension->PhysicalDeviceObject, rig.Pdo());
    EXPECT_EQ(extension->AttachedDeviceObject, rig.Pdo());
    EXPECT_EQ(rig.ReaderDevice()->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(rig.Smartcard(), &extension->SmartcardExtension);
    EXPECT_EQ(rig.Smartcard()->ReaderExtension, rig.Reader());
    EXPECT_EQ(rig.Reader()->SmartcardExtension, rig.Smartcard());
    EXPECT_EQ(rig.Reader()->ReaderDevice, rig.ReaderDevice());
    EXPECT_EQ(rig.Reader()->PowerState, RDR_POWER_STATE_WORKING);
    // Neither the library nor the configuration runs unless asked for.
    EXPECT_EQ(rig.Smartcard()->OsData, nullptr);
    // STATUS_PENDING here means that the step has not been run, as opposed to having succeeded or
    // failed.
    EXPECT_EQ(rig.LibraryStatus(), STATUS_PENDING);
    EXPECT_EQ(rig.ConfigureStatus(), STATUS_PENDING);
    EXPECT_EQ(extension->InterfaceInformation, nullptr);
}

TEST_F(ReaderStackOnBus, StartsTheLibraryWithTheReadersDescriptionAndStopsIt)
{
    {
        // The inner block ends the stack's life before the pool counts below are read, so they
        // show what tear-down gave back.
        ReaderStack stack(pdo, {.initializeLibrary = true});
        ASSERT_EQ(stack.LibraryStatus(), STATUS_SUCCESS);
        SMARTCARD_EXTENSION* smartcard = stack.Smartcard();
        // An assertion that ends the test, because the next line reads through this pointer.
        ASSERT_NE(smartcard->OsData, nullptr);
        EXPECT_EQ(smartcard->OsData->DeviceObject, stack.ReaderDevice());
        EXPECT_EQ(smartcard->ReaderExtension, stack.Reader());
        EXPECT_EQ(smartcard->SmartcardRequest.BufferSize, 288u);
        EXPECT_EQ(smartcard->SmartcardReply.BufferSize, 288u);
        const SCARD_READER_CAPABILITIES& caps = smartcard->ReaderCapabilities;
        EXPECT_EQ(caps.SupportedProtocols, ULONG(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
        EXPECT_EQ(caps.ReaderType, ULONG(SCARD_READER_TYPE_USB));
        EXPECT_EQ(caps.CLKFrequency.Default, 3580u);
        EXPECT_EQ(caps.CLKFrequency.Max, 3580u);
        EXPECT_EQ(caps.DataRate.Default, 9600u);
        EXPECT_EQ(caps.DataRate.Max, 115200u);
        // The count has to be right before five rates are read from the list, or the copy below
        // could run past its end.
        ASSERT_EQ(caps.DataRatesSupported.Entries, 5u);
        EXPECT_EQ(std::vector<ULONG>(caps.DataRatesSupported.List, caps.DataRatesSupported.List + 5),
                  (std::vector<ULONG>{9600, 19200, 38400, 55800, 115200}));
        EXPECT_EQ(caps.MaxIFSD, 252u);
        // Shows that the library does hold memory while it runs; without this, the zero after the
        // block would prove nothing.
        EXPECT_GT(ntos::PoolBlocksOutstanding(SMCLIB_POOL_TAG), 0u);
    }
    EXPECT_EQ(ntos::PoolBlocksOutstanding(SMCLIB_POOL_TAG), 0u) << "the library was stopped";
    EXPECT_EQ(ntos::PoolBlocksOutstanding(SCS4_POOL_TAG), 0u);
}

TEST_F(ReaderStackOnBus, ConfiguresWhenAskedAndGivesTheInterfaceCopyBack)
{
    {
        ReaderStack stack(pdo, {.configure = true});
        EXPECT_EQ(stack.ConfigureStatus(), STATUS_SUCCESS);
        ASSERT_NE(stack.Extension()->InterfaceInformation, nullptr);
        EXPECT_EQ(stack.Extension()->InterfaceInformation->NumberOfPipes, 2u);
        EXPECT_EQ(ntos::PoolBlocksOutstanding(SCS4_POOL_TAG), 1u);
        // The block count has to stay at 1 afterwards. If the first interface copy were kept, it
        // would be 2.
        EXPECT_EQ(stack.Configure(), STATUS_SUCCESS) << "a second configuration replaces the first";
        EXPECT_EQ(ntos::PoolBlocksOutstanding(SCS4_POOL_TAG), 1u);
    }
    EXPECT_EQ(ntos::PoolBlocksOutstanding(SCS4_POOL_TAG), 0u);
    EXPECT_EQ(ntos::IrpsOutstanding(), 0u);
}

// A library that does not start is reported through the handler, not as the end of the program:
// the reader still stands and is configured, and tear-down leaves nothing behind.
TEST_F(ReaderStackOnBus, AFailedLibraryStartIsReportedAndTheReaderStillStands)
{
    // Declared outside the block because the handler captures it by reference and must find it
    // alive for as long as the stack exists.
    std::vector<Reported> reported;
    // Armed before the stack is built, since the library is started during construction.
    ntos::ArmFault({.point = ntos::FaultPoint::SmartcardInitialize, .status = STATUS_DEVICE_BUSY});
    {
        ReaderStack stack(pdo, {.configure = true,
                                .initializeLibrary = true,
                                .onFailure = [&reported](const std::string& what, NTSTATUS status) {
                                    reported.push_back({what, status});
                                }});
        // Proves that the armed fault was really hit, so the status below comes from it and not
        // from some other failure.
        EXPECT_EQ(ntos::FaultsFired(), 1u);
        EXPECT_EQ(stack.LibraryStatus(), STATUS_DEVICE_BUSY);
        EXPECT_EQ(stack.Smartcard()->OsData, nullptr);
        EXPECT_EQ(stack.ConfigureStatus(), STATUS_SUCCESS) << "the reader is still built and configured";
    }
    // Checked after tear-down, so a further report from configuring or from the destructor would
    // also be counted. It ends the test on a mismatch, which protects the indexing below.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].what, "SmartcardInitialize");
    EXPECT_EQ(reported[0].status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(ntos::PoolBlocksOutstanding(SMCLIB_POOL_TAG), 0u);
    EXPECT_EQ(ntos::PoolBlocksOutstanding(SCS4_POOL_TAG), 0u);
}

// Several readers share one driver object; each stack gives back only its own device.
TEST_F(ReaderStackOnBus, ReadersOnOneDriverStandApart)
{
    // Created outside both stacks and deleted after them, because they borrow the driver object
    // and do not own it.
    PDRIVER_OBJECT driver = tallix_host::CreateReaderDriver();
    {
        ReaderStack first(driver, pdo);
        {
            // Plugs a second device, so this stack stands on a physical device object of its own.
            ReaderStack second(driver, bus.Plug(SilentDevice()));
            EXPECT_NE(first.ReaderDevice(), second.ReaderDevice());
            EXPECT_NE(first.Reader(), second.Reader());
            EXPECT_EQ(second.Extension()->AttachedDeviceObject, second.Pdo());
        }
        // The second stack is gone by now; the first one's links must be unchanged by its
        // tear-down.
        EXPECT_EQ(first.Reader()->ReaderDevice, first.ReaderDevice());
        EXPECT_EQ(first.Extension()->AttachedDeviceObject, first.Pdo());
    }
    ntos::DeleteDriver(driver);
}

}  // namespace
