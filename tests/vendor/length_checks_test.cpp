// Every length check of the dispatcher's own codes, each with a request block of exactly the
// size the code needs (the I/O manager's block is as long as the larger length, so the address
// sanitizer sees any byte read or written past it) and with the input, then the output, one byte
// shorter: refused with the status the code gives, nothing sent.
#include <gtest/gtest.h>

#include "vendor_rig.h"

namespace vendor_test {
namespace {

struct LengthCase {
    const char* name;
    ULONG code;
    Bytes input;           // exactly what the code reads
    ULONG outputLength;    // exactly what it needs
    std::string script;    // the exchange of the exact request
    NTSTATUS exactStatus;
    ULONG exactReported;
    NTSTATUS shortInput;   // STATUS_SUCCESS: the code reads no input to shorten
    NTSTATUS shortOutput;  // STATUS_SUCCESS: the code writes no output to shorten
};

std::vector<LengthCase> LengthCases()
{
    const std::string identity =
        KeypadLine(0x5F, {0x89, 0x00, 0x00}, KeypadAnswer(0x5F, 0x90, Pattern(19, 0x30)));
    return {
        {"ReaderInfo", IOCTL_VENDOR_READER_INFO, {}, 20, identity, STATUS_SUCCESS, 18, STATUS_SUCCESS,
         STATUS_BUFFER_TOO_SMALL},
        {"WriteRegister", IOCTL_VENDOR_WRITE_REGISTER, {25, 3, 0x01, 0x02, 0x03}, 1, "> 1F F4 01 02 03 | < F1 90\n",
         STATUS_SUCCESS, 1, STATUS_INVALID_PARAMETER, STATUS_BUFFER_TOO_SMALL},
        {"ReadRegister", IOCTL_VENDOR_READ_REGISTER, {25, 4}, 4, "> 1F E4 | < F1 01 02 03 04\n", STATUS_SUCCESS, 4,
         STATUS_INVALID_PARAMETER, STATUS_BUFFER_TOO_SMALL},
        {"SendCardData", IOCTL_VENDOR_SEND_CARD_DATA, {2, 0xA1, 0xA2}, 1, card_test::ToCard({0xA1, 0xA2}),
         STATUS_SUCCESS, 1, STATUS_INVALID_PARAMETER, STATUS_BUFFER_TOO_SMALL},
        {"ReadCardData", IOCTL_VENDOR_READ_CARD_DATA, {6}, 6, card_test::FromCard(Pattern(6, 0xE0)), STATUS_SUCCESS,
         6, STATUS_INVALID_PARAMETER, STATUS_BUFFER_TOO_SMALL},
        {"SetPtsDlWithoutACard", IOCTL_VENDOR_SET_PTS_DL, {1}, 4, "", STATUS_INVALID_DEVICE_REQUEST, 0,
         STATUS_INVALID_PARAMETER, STATUS_BUFFER_TOO_SMALL},
        {"Reserved", IOCTL_VENDOR_RESERVED, {}, 2, "", STATUS_INVALID_DEVICE_REQUEST, 0, STATUS_SUCCESS,
         STATUS_BUFFER_TOO_SMALL},
        {"CardExchange", IOCTL_VENDOR_CARD_EXCHANGE, {0x00, 0xC0, 0x00, 0x00, 0x02}, 4,
         card_test::CardData({0x00, 0xC0, 0x00, 0x00, 0x02}) + "> 1F 8A | < F1 90\n> 1F 8C | < F1 02\n" +
             card_test::FromCard({0x11, 0x22, 0x90, 0x00}),
         STATUS_SUCCESS, 4, STATUS_SUCCESS, STATUS_SUCCESS},  // its output is judged by the answer
        {"PipeRead", IOCTL_VENDOR_PIPE_READ, {}, 68, "< " + Hex(Pattern(64, 0)) + "\n", STATUS_SUCCESS, 68,
         STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL},
    };
}

class LengthCheck : public testing::TestWithParam<LengthCase> {};

TEST_P(LengthCheck, ExactBlockServedOneByteShortRefused)
{
    const LengthCase& c = GetParam();
    {
        VendorReader reader(c.script);
        reader.Smartcard()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
        if (c.code == IOCTL_VENDOR_SET_PTS_DL) reader.Smartcard()->ReaderCapabilities.CurrentState = SCARD_ABSENT;
        const RequestResult result = reader.Send(c.code, c.input, c.outputLength);
        EXPECT_EQ(result.status, c.exactStatus) << NtStatusName(result.status);
        EXPECT_EQ(result.information, c.exactReported);
    }
    VendorReader reader("");
    reader.Smartcard()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
    if (c.shortInput != STATUS_SUCCESS) {
        const Bytes shorter(c.input.begin(), c.input.end() - 1);
        const RequestResult result = reader.Send(c.code, shorter, c.outputLength);
        EXPECT_EQ(result.status, c.shortInput) << "input one byte short: " << NtStatusName(result.status);
        EXPECT_EQ(result.information, 0u);
    }
    if (c.shortOutput != STATUS_SUCCESS) {
        const RequestResult result = reader.Send(c.code, c.input, c.outputLength - 1);
        EXPECT_EQ(result.status, c.shortOutput) << "output one byte short: " << NtStatusName(result.status);
        EXPECT_EQ(result.information, 0u);
    }
    EXPECT_TRUE(reader.Trace().empty()) << "a refused request sends nothing";
}

INSTANTIATE_TEST_SUITE_P(Codes, LengthCheck, testing::ValuesIn(LengthCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vendor_test
