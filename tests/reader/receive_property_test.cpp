// The reader link against a terminal that answers at random: data replies of any count
// (also beyond what was asked, and shorter transfers than their count), replies without data,
// garbage, ending statuses, counts no reply can hold, and reads never answered, each after a
// random latency on the virtual clock. Whatever comes, no byte is read or written outside its
// buffer, and every card byte the terminal delivered reaches the callers exactly once, in order.

#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "reader/reader.h"
#include "reader_rig.h"

namespace {

using namespace reader_test;

class RandomTerminal : public usbbus::UsbDevice {
public:
    explicit RandomTerminal(uint64_t seed) : random_(seed) {}

    std::vector<uint8_t> DeviceDescriptor() override { return usbbus::ScriptedDevice::TerminalDeviceDescriptor(); }
    std::vector<uint8_t> ConfigurationDescriptor() override
    {
        return usbbus::ScriptedDevice::TerminalConfigurationDescriptor();
    }

    void Submit(usbbus::TransferPtr transfer) override
    {
        if (!transfer->IsIn()) {
            transfer->Complete(usbbus::kUsbdSuccess);
            return;
        }
        std::vector<uint8_t> reply;
        bool answer = true;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const int kind = Below(100);
            if (kind < 45) {
                const uint8_t count = static_cast<uint8_t>(1 + Below(61));
                const size_t carried = Below(5) == 0 ? Below(count) : count;
                reply = {0xF1, count};
                for (size_t index = 0; index < count; ++index) {
                    const uint8_t byte = next_++;
                    // Bytes a short transfer does not carry arrive as zeros.
                    delivered_.push_back(index < carried ? byte : 0);
                    if (index < carried) reply.push_back(byte);
                }
            } else if (kind < 65) {
                static const uint8_t kNothingYet[] = {0x90, 0xA4, 0x00};
                reply = {0xF1, kNothingYet[Below(3)]};
            } else if (kind < 75) {
                // an empty transfer
            } else if (kind < 87) {
                reply.resize(1 + Below(63));
                for (uint8_t& byte : reply) byte = static_cast<uint8_t>(Below(256));
                if (reply[0] == 0xF1) reply[0] = 0x1F;
            } else if (kind < 91) {
                static const uint8_t kEnding[] = {0xA0, 0xA1, 0xA2, 0x40, 0x91, 0xFF};
                reply = {0xF1, kEnding[Below(6)]};
            } else if (kind < 95) {
                reply = {0xF1, static_cast<uint8_t>(0x3E + Below(2))};
                reply.resize(63, 0xEE);  // claims more than fits: refused, not part of the stream
            } else {
                answer = false;  // never answered: the transport's time limit cancels it
            }
        }
        if (!answer) return;
        // Mostly what fits the host's buffer; now and then more, which the bus reports as an
        // overrun.
        if (reply.size() > transfer->Capacity() && Below(10) != 0) reply.resize(transfer->Capacity());
        const LONGLONG latency = LONGLONG(Below(4)) * 100 * ntos::kTicksPerMillisecond;
        if (latency == 0) {
            transfer->Complete(usbbus::kUsbdSuccess, std::move(reply));
        } else {
            ntos::ScheduleTimerAfter(
                latency, [transfer, reply]() mutable { transfer->Complete(usbbus::kUsbdSuccess, std::move(reply)); },
                "random terminal reply");
        }
    }

    std::vector<UCHAR> Delivered()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return delivered_;
    }

private:
    size_t Below(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(random_); }

    std::mutex lock_;
    std::mt19937_64 random_;
    uint8_t next_ = 0;
    std::vector<UCHAR> delivered_;  // every card byte of every valid data reply, in order
};

TEST(ReceiveAgainstRandomTerminal, EveryDeliveredCardByteArrivesOnceAndInOrder)
{
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        auto terminal = std::make_shared<RandomTerminal>(seed);
        RandomTerminal* model = terminal.get();
        ReaderWithCard rig(std::move(terminal));
        ASSERT_EQ(rig.ConfigureStatus(), STATUS_SUCCESS);
        READER_EXTENSION* reader = rig.Reader();
        const auto readCardData = DRIVER_ROUTINE(rig.Symbols(), RdrReadCardData);
        std::mt19937_64 choose(seed * 7919);
        static const ULONG kTimeouts[] = {0, 200, 1000, 2500, 5000};

        std::vector<UCHAR> received;
        for (int round = 0; round < 25; ++round) {
            const ULONG wanted = ULONG(1 + choose() % 300);
            reader->ReadTimeout = kTimeouts[choose() % 5];
            std::vector<UCHAR> buffer(wanted);  // exactly the size asked for
            ULONG length = wanted;
            const NTSTATUS status = readCardData(reader, buffer.data(), &length);
            ASSERT_LE(length, wanted);
            ASSERT_LE(reader->ResidualCount, ULONG(RDR_MAX_REPLY_DATA));
            if (status == STATUS_SUCCESS) {
                ASSERT_EQ(length, wanted);
            } else {
                ASSERT_TRUE(status == STATUS_IO_TIMEOUT || status == STATUS_NO_MEDIA || status == STATUS_MEDIA_CHANGED ||
                            status == STATUS_UNSUCCESSFUL || status == STATUS_DEVICE_DATA_ERROR)
                    << NtStatusName(status);
                ASSERT_EQ(reader->ResidualCount, 0u) << "a receive that failed keeps nothing for later";
            }
            received.insert(received.end(), buffer.begin(), buffer.begin() + length);
            // This terminal answers every read with a reply of its own and never answers a read
            // it left unanswered later: no answer is owed to a request once its read timed out.
            reader->UnansweredFrames = 0;
        }
        received.insert(received.end(), reader->ResidualBuffer, reader->ResidualBuffer + reader->ResidualCount);
        EXPECT_EQ(received, model->Delivered());
    }
}

// Every operation of the reader link against the same terminal: replies of the wrong kind and
// length for what was asked, each operation with buffers of exactly the size it was given.
TEST(ReaderLinkAgainstRandomTerminal, NoOperationStepsOutsideItsBuffersOrKeepsABlock)
{
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ReaderWithCard rig(std::make_shared<RandomTerminal>(seed));
        ASSERT_EQ(rig.ConfigureStatus(), STATUS_SUCCESS);
        READER_EXTENSION* reader = rig.Reader();
        SMARTCARD_EXTENSION* smartcard = rig.Smartcard();
        const tallix_test::DriverSymbols& driver = rig.Symbols();
        smartcard->CardCapabilities.ClockRateConversion = SmartcardClockRateConversion;
        smartcard->CardCapabilities.BitRateAdjustment = SmartcardBitRateAdjustment;
        const size_t blocks = ntos::PoolBlocksOutstanding(kScs4);
        std::mt19937_64 choose(seed * 104729);

        for (int round = 0; round < 40; ++round) {
            const ULONG size = ULONG(choose() % 5);
            std::vector<UCHAR> bytes(size == 0 ? 1 : size);
            switch (choose() % 8) {
            case 0:
                (void)DRIVER_ROUTINE(driver, RdrWriteRegister)(reader, UCHAR(choose()), size, bytes.data());
                break;
            case 1:
                (void)DRIVER_ROUTINE(driver, RdrReadRegister)(reader, UCHAR(choose()), size, bytes.data());
                break;
            case 2: {
                const ULONG asked = ULONG(1 + choose() % 40);
                std::vector<UCHAR> response(asked);
                ULONG responseLength = asked;
                const UCHAR command = choose() % 2 ? RDR_CMD_CARD_POWER_ON : RDR_CMD_VENDOR;
                (void)DRIVER_ROUTINE(driver, RdrCommand)(reader, command, 2, Pattern(2, 0).data(), response.data(),
                                                         &responseLength);
                EXPECT_LE(responseLength, asked);
                break;
            }
            case 3: {
                UCHAR response = 0;
                ULONG responseLength = 1;
                smartcard->CardCapabilities.Protocol.Selected = ULONG(choose() % 3);
                (void)DRIVER_ROUTINE(driver, RdrCommand)(reader, RDR_CMD_WAIT_CARD_ANSWER, 0, nullptr, &response,
                                                         &responseLength);
                EXPECT_LE(responseLength, 1u);
                break;
            }
            case 4: {
                const std::vector<UCHAR> data = Pattern(choose() % 130, 0x30);
                (void)DRIVER_ROUTINE(driver, RdrWriteCardData)(reader, RDR_CHANNEL, data.data(), ULONG(data.size()));
                break;
            }
            case 5:
                (void)DRIVER_ROUTINE(driver, RdrGetFirmwareVersion)(reader);
                break;
            case 6: {
                SCARD_CARD_CAPABILITIES& caps = smartcard->CardCapabilities;
                caps.Fl = UCHAR(choose());
                caps.Dl = UCHAR(choose());
                caps.N = UCHAR(choose());
                caps.Protocol.Selected = ULONG(choose() % 3);
                caps.T0.WI = UCHAR(choose());
                caps.T1.BWI = UCHAR(choose() % 16);
                caps.T1.CWI = UCHAR(choose() % 16);
                (void)DRIVER_ROUTINE(driver, RdrProgramTiming)(smartcard);
                break;
            }
            default: {
                const ULONG wanted = ULONG(1 + choose() % 120);
                std::vector<UCHAR> data(wanted);
                ULONG length = wanted;
                reader->ReadTimeout = ULONG(choose() % 3000);
                (void)DRIVER_ROUTINE(driver, RdrReadCardData)(reader, data.data(), &length);
                EXPECT_LE(length, wanted);
                break;
            }
            }
            ASSERT_LE(reader->ResidualCount, ULONG(RDR_MAX_REPLY_DATA));
            ASSERT_FALSE(reader->AtrMode);
            ASSERT_EQ(ntos::PoolBlocksOutstanding(kScs4), blocks);
        }
    }
}

}  // namespace
