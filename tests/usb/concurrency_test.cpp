// Two readers on one bus, each exchanging from its own system thread: the transport shares no
// state between them, so their waits and time-outs overlap instead of adding up.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "support/reader_on_usb.h"

namespace {

using tallix_test::UsbReader;
using usbbus::ScriptedDevice;

// What one thread is given and what it leaves behind. RunBoth fills in the symbols and the reader
// before the thread starts, RunExchange writes the other fields, and a test reads them only after
// RunBoth has waited for the thread, so they need no lock. The statuses are preset to
// STATUS_PENDING so that a call that did not run cannot pass for a success.
struct Exchange {
    tallix_test::DriverSymbols symbols;  // of the driver that serves the reader
    READER_EXTENSION* reader = nullptr;
    NTSTATUS writeStatus = STATUS_PENDING;
    NTSTATUS readStatus = STATUS_PENDING;
    ULONG received = 0;
    std::array<UCHAR, 8> reply{};
    LONGLONG finished = 0;  // virtual milliseconds since the machine started
};

VOID NTAPI RunExchange(PVOID context)
{
    auto* exchange = static_cast<Exchange*>(context);
    const UCHAR frame[] = {0x1F, 0x89};
    exchange->writeStatus = DRIVER_ROUTINE(exchange->symbols, UsbBulkWrite)(exchange->reader, frame, sizeof frame);
    // The read follows whatever the write returned, so a test can judge the two statuses
    // separately.
    exchange->readStatus = DRIVER_ROUTINE(exchange->symbols, UsbBulkRead)(exchange->reader, exchange->reply.data(),
                                                                          exchange->reply.size(), &exchange->received);
    // Taken on the thread itself right after its read, so a longer wait of the other reader cannot
    // show in it.
    exchange->finished = ntos::ElapsedSinceBoot() / ntos::kTicksPerMillisecond;
}

class TwoReaders : public ::testing::Test {
protected:
    void Start(const char* firstScript, const char* secondScript)
    {
        for (const char* script : {firstScript, secondScript}) {
            auto device = std::make_shared<ScriptedDevice>(
                script, [](const std::string& message) { ADD_FAILURE() << message; });
            devices.push_back(device);
            readers.push_back(std::make_unique<UsbReader>(machine, device));
            ASSERT_EQ(readers.back()->ConfigureStatus(), STATUS_SUCCESS);
        }
    }

    // Runs one exchange per reader, each on its own system thread, and waits for both.
    void RunBoth()
    {
        HANDLE handles[2];
        // Both threads are started before either is waited for; waiting inside this loop would run
        // the exchanges one after the other and add up their times.
        for (size_t i = 0; i < 2; ++i) {
            exchanges[i].symbols = readers[i]->Symbols();
            exchanges[i].reader = readers[i]->Reader();
            ASSERT_EQ(PsCreateSystemThread(&handles[i], THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, RunExchange,
                                           &exchanges[i]),
                      STATUS_SUCCESS);
        }
        for (HANDLE handle : handles) {
            PVOID thread = nullptr;
            // The wait takes the thread object, not its handle. The object is signalled when the
            // thread ends; its reference and the handle are separate and are given up one after
            // the other.
            ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
                      STATUS_SUCCESS);
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(thread);
            ZwClose(handle);
        }
    }

    void SetUp() override { ASSERT_NE(machine.LoadDriver({}), nullptr); }
    void TearDown() override
    {
        for (auto& device : devices) device->VerifyFinished();
    }

    // Declared first and so destroyed last, after the readers that were built on it.
    tallix_host::Machine machine;
    std::vector<std::shared_ptr<ScriptedDevice>> devices;
    std::vector<std::unique_ptr<UsbReader>> readers;
    std::array<Exchange, 2> exchanges;
};

TEST_F(TwoReaders, RepliesOnTheirOwnClockEach)
{
    Start("> 1F 89 | < F1 01 after 500ms", "> 1F 89 after 200ms | < F1 02 after 700ms");
    RunBoth();
    EXPECT_EQ(exchanges[0].readStatus, STATUS_SUCCESS);
    EXPECT_EQ(exchanges[0].reply[1], 0x01);
    EXPECT_EQ(exchanges[0].finished, 500);
    EXPECT_EQ(exchanges[1].readStatus, STATUS_SUCCESS);
    EXPECT_EQ(exchanges[1].reply[1], 0x02);
    // 200 ms until the frame is taken plus 700 ms for the reply; queued behind the first exchange
    // it would be 1400.
    EXPECT_EQ(exchanges[1].finished, 900);
}

TEST_F(TwoReaders, TimeOutsOverlapAndLeaveTheOtherReaderAlone)
{
    Start("> 1F 89 | < timeout", "> 1F 89 | < F1 90 after 1s");
    RunBoth();
    EXPECT_EQ(exchanges[0].writeStatus, STATUS_SUCCESS);
    EXPECT_EQ(exchanges[0].readStatus, STATUS_IO_TIMEOUT);
    // The 2-second time limit plus the 1-second pause after a failure.
    EXPECT_EQ(exchanges[0].finished, 3000);
    EXPECT_EQ(exchanges[1].readStatus, STATUS_SUCCESS);
    EXPECT_EQ(exchanges[1].received, 2u);
    // Only the reply's own delay: the other reader's time-out, still running at this point, adds
    // nothing.
    EXPECT_EQ(exchanges[1].finished, 1000);
    EXPECT_EQ(devices[0]->Cancellations(), 1u);
    EXPECT_EQ(devices[1]->Cancellations(), 0u);
}

TEST_F(TwoReaders, BothTimingOutTogetherCostThreeSecondsNotSix)
{
    Start("> 1F 89 | < timeout", "> 1F 89 | < timeout");
    RunBoth();
    for (const Exchange& exchange : exchanges) {
        EXPECT_EQ(exchange.readStatus, STATUS_IO_TIMEOUT);
        EXPECT_EQ(exchange.finished, 3000);
    }
    // A record and an interface copy for each reader make 2 x 2 = 4; a request block left behind
    // by a cancelled read would raise the count.
    EXPECT_EQ(ntos::PoolBlocksOutstanding(SCS4_POOL_TAG), 4u) << "the two readers' records and interface copies only";
}

}  // namespace
