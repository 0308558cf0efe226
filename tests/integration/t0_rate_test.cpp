// T=0 commands carried the way the driver's T=0 transmission carries them, at the answer-to-reset's
// rate and after a protocol type selection at a higher one: the terminal's work waiting time must
// give the card the time ISO/IEC 7816-3 grants it (960 x WI x Fi clock cycles) at any rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "integration/sim_rig.h"
#include "sim/atr.h"

namespace tallix_integration {
namespace {

// One TPDU exchange for a card that acknowledges the whole transfer at once: header, then for a
// sending command the data after the acknowledgement, then the answer (data and SW1 SW2).
NTSTATUS ExchangeT0(READER_EXTENSION* reader, const UCHAR* request, ULONG requestLength, UCHAR* reply,
                    ULONG* replyLength)
{
    const bool receiving = requestLength == 5;
    ULONG position = receiving ? 0 : 5;
    ULONG remaining = receiving ? (request[4] == 0 ? 256u : request[4]) + 2u : request[4];
    bool sending = !receiving;
    (void)RdrWriteCardData(reader, RDR_CHANNEL, request, 5);
    NTSTATUS status = RdrWriteRegister(reader, RDR_CMD_SEND_TO_CARD, 0, nullptr);
    if (!NT_SUCCESS(status)) return status;
    for (unsigned procedureBytes = 0; procedureBytes < 1000; ++procedureBytes) {
        UCHAR procedure = 0;
        ULONG one = 1;
        status = RdrReadCardData(reader, &procedure, &one);
        if (!NT_SUCCESS(status)) return status;
        if (procedure == 0x60) continue;
        if ((procedure & 0xFE) == (request[1] & 0xFE)) {
            if (sending) {
                (void)RdrWriteCardData(reader, RDR_CHANNEL, request + position, remaining);
                status = RdrWriteRegister(reader, RDR_CMD_SEND_TO_CARD, 0, nullptr);
                if (!NT_SUCCESS(status)) return status;
                sending = false;
                position = 0;
                remaining = 2;
                continue;
            }
            ULONG collected = remaining;
            status = RdrReadCardData(reader, reply + position, &collected);
            if (NT_SUCCESS(status)) *replyLength = position + collected;
            return status;
        }
        if ((procedure & 0xF0) == 0x60 || (procedure & 0xF0) == 0x90) {
            reply[0] = procedure;
            ULONG one2 = 1;
            status = RdrReadCardData(reader, reply + 1, &one2);
            if (NT_SUCCESS(status)) *replyLength = 2;
            return status;
        }
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_UNSUCCESSFUL;
}

struct T0Result {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::vector<uint8_t> answer;
};

T0Result TransmitT0(SMARTCARD_EXTENSION* smartcard, const std::vector<uint8_t>& apdu)
{
    std::vector<UCHAR> request(sizeof(SCARD_IO_REQUEST) + apdu.size());
    const SCARD_IO_REQUEST header{SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
    std::memcpy(request.data(), &header, sizeof(header));
    std::memcpy(request.data() + sizeof(header), apdu.data(), apdu.size());
    std::vector<UCHAR> reply(8 + 258, 0xCC);
    ULONG_PTR information = 0;
    smartcard->IoRequest.RequestBuffer = request.data();
    smartcard->IoRequest.RequestBufferLength = static_cast<ULONG>(request.size());
    smartcard->IoRequest.ReplyBuffer = reply.data();
    smartcard->IoRequest.ReplyBufferLength = static_cast<ULONG>(reply.size());
    smartcard->IoRequest.Information = &information;

    T0Result result;
    smartcard->SmartcardRequest.BufferLength = 0;
    result.status = SmartcardT0Request(smartcard);
    if (NT_SUCCESS(result.status)) {
        result.status = ExchangeT0(smartcard->ReaderExtension, smartcard->SmartcardRequest.Buffer,
                                   smartcard->SmartcardRequest.BufferLength, smartcard->SmartcardReply.Buffer,
                                   &smartcard->SmartcardReply.BufferLength);
        if (NT_SUCCESS(result.status)) result.status = SmartcardT0Reply(smartcard);
    }
    if (NT_SUCCESS(result.status) && information >= sizeof(SCARD_IO_REQUEST) && information <= reply.size()) {
        result.answer.assign(reply.begin() + sizeof(SCARD_IO_REQUEST), reply.begin() + static_cast<long>(information));
    }
    smartcard->IoRequest = {};
    return result;
}

struct T0RateCase {
    const char* name;
    const char* card;
    UCHAR fl, dl;  // 0, 0: no selection, the card stays at the answer-to-reset's rate
    uint32_t etuCycles;
};

class T0Rate : public ::testing::TestWithParam<T0RateCase> {};

TEST_P(T0Rate, ACardWorkingWithinItsWaitingTimeIsAnswered)
{
    const T0RateCase& c = GetParam();
    SimSlot slot(sim::CardFromPreset(c.card));
    ASSERT_TRUE(slot.Ready());
    ASSERT_EQ(slot.PowerOn(), STATUS_SUCCESS);
    SMARTCARD_EXTENSION* smartcard = slot.Smartcard();
    READER_EXTENSION* reader = slot.Reader();
    smartcard->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
    if (c.fl != 0) {
        const UCHAR pts1 = static_cast<UCHAR>((c.fl << 4) | c.dl);
        const UCHAR request[4] = {0xFF, 0x10, pts1, static_cast<UCHAR>(0xFF ^ 0x10 ^ pts1)};
        (void)RdrWriteCardData(reader, RDR_CHANNEL, request, sizeof(request));
        ASSERT_EQ(RdrWriteRegister(reader, RDR_CMD_SEND_TO_CARD, 0, nullptr), STATUS_SUCCESS);
        UCHAR answer[4] = {};
        ULONG collected = sizeof(answer);
        ASSERT_EQ(RdrReadCardData(reader, answer, &collected), STATUS_SUCCESS);
        ASSERT_EQ(0, std::memcmp(answer, request, sizeof(request)));
        smartcard->CardCapabilities.Fl = c.fl;
        smartcard->CardCapabilities.Dl = c.dl;
    }
    ASSERT_EQ(RdrProgramTiming(smartcard), STATUS_SUCCESS);
    reader->ReadTimeout = std::max<ULONG>(smartcard->CardCapabilities.T0.WT / 1000, 250);
    smartcard->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
    EXPECT_EQ(slot.Card().EtuCycles(), c.etuCycles);
    EXPECT_EQ(slot.Terminal().Register(RDR_REGISTER_ETU), c.etuCycles);

    T0Result select = TransmitT0(smartcard, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01});
    ASSERT_EQ(select.status, STATUS_SUCCESS);
    EXPECT_EQ(select.answer, WithStatus({}));
    T0Result read = TransmitT0(smartcard, {0x00, 0xB0, 0x00, 0x00, 0x40});
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.answer, WithStatus(FileBytes(0x0101, 0, 64)));

    const uint32_t fi = sim::FiValue(slot.Card().Atr().fi);
    EXPECT_EQ(slot.Terminal().Register(RDR_REGISTER_WAITING_TIME), slot.Card().Atr().workWaitingIndex * 960u * fi);
    slot.Card().SetWorkMicros(0xB0, smartcard->CardCapabilities.T0.WT * 3 / 4);
    T0Result slow = TransmitT0(smartcard, {0x00, 0xB0, 0x00, 0x00, 0x40});
    EXPECT_EQ(slow.status, STATUS_SUCCESS) << "the terminal gave up on a card still within its waiting time";
    EXPECT_EQ(slow.answer, WithStatus(FileBytes(0x0101, 0, 64)));
}

INSTANTIATE_TEST_SUITE_P(Rates, T0Rate,
                         ::testing::Values(T0RateCase{"beid_atr_rate", "t0-beid", 0, 0, 372},
                                           T0RateCase{"beid_d4", "t0-beid", 1, 3, 93},
                                           T0RateCase{"esteid_t0_f512_d8", "dual-esteid", 9, 4, 64}),
                         [](const ::testing::TestParamInfo<T0RateCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tallix_integration
