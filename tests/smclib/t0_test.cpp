// T=0: APDU cases 1 to 4 into the transmission unit, the card's answer back behind its header,
// and the refusals of commands and answers that do not fit the rules.
#include "smclib_support.h"

namespace {

using namespace smclib_test;

class T0Test : public LibraryTest {
protected:
    // Sets the request as a reader's callback finds it: header + command, and a reply buffer.
    void Arrange(const Bytes& command, ULONG replyCapacity = 300, ULONG protocol = SCARD_PROTOCOL_T0)
    {
        request_.assign(8, 0);
        memcpy(request_.data(), &protocol, 4);
        const ULONG pci = 8;
        memcpy(request_.data() + 4, &pci, 4);
        request_.insert(request_.end(), command.begin(), command.end());
        reply_.assign(replyCapacity, 0xCC);
        auto& io = extension_->IoRequest;
        io.RequestBuffer = request_.data();
        io.RequestBufferLength = static_cast<ULONG>(request_.size());
        io.ReplyBuffer = reply_.data();
        io.ReplyBufferLength = replyCapacity;
        io.Information = &information_;
        extension_->SmartcardRequest.BufferLength = 0;
    }
    std::string Unit() const
    {
        return ToHex(extension_->SmartcardRequest.Buffer, extension_->SmartcardRequest.BufferLength);
    }
    NTSTATUS Answer(const Bytes& answer)
    {
        if (!answer.empty()) memcpy(extension_->SmartcardReply.Buffer, answer.data(), answer.size());
        extension_->SmartcardReply.BufferLength = static_cast<ULONG>(answer.size());
        return SmartcardT0Reply(extension_);
    }

    Bytes request_;
    Bytes reply_;
    ULONG_PTR information_ = 0;
};

struct CaseUnit {
    const char* name;
    const char* command;
    const char* unit;
    ULONG lc, le;
};

const CaseUnit kCases[] = {
    {"Case1", "00 A4 00 00", "00 A4 00 00 00", 0, 0},
    {"Case2", "00 B0 00 00 10", "00 B0 00 00 10", 0, 16},
    {"Case2Le256", "00 B0 00 00 00", "00 B0 00 00 00", 0, 256},
    {"Case3", "00 D6 00 00 03 01 02 03", "00 D6 00 00 03 01 02 03", 3, 0},
    {"Case4", "00 A4 04 00 02 3F 00 1C", "00 A4 04 00 02 3F 00", 2, 28},  // Le travels as 61 xx later
    {"Case4Le256", "00 A4 04 00 02 3F 00 00", "00 A4 04 00 02 3F 00", 2, 256},
};

class T0Cases : public T0Test, public testing::WithParamInterface<CaseUnit> {};

TEST_P(T0Cases, BuildsTheTransmissionUnit)
{
    Arrange(Hex(GetParam().command));
    ASSERT_EQ(SmartcardT0Request(extension_), STATUS_SUCCESS);
    EXPECT_EQ(Unit(), GetParam().unit);
    EXPECT_EQ(extension_->T0.Lc, GetParam().lc);
    EXPECT_EQ(extension_->T0.Le, GetParam().le);
}

INSTANTIATE_TEST_SUITE_P(Apdu, T0Cases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CaseUnit>& info) { return std::string(info.param.name); });

TEST_F(T0Test, UnitGoesBehindAReaderPrefix)
{
    Arrange(Hex("00 B0 00 00 04"));
    extension_->SmartcardRequest.Buffer[0] = 0x1F;
    extension_->SmartcardRequest.BufferLength = 1;
    ASSERT_EQ(SmartcardT0Request(extension_), STATUS_SUCCESS);
    EXPECT_EQ(Unit(), "1F 00 B0 00 00 04");
}

TEST_F(T0Test, RefusesCommandsThatBreakTheRules)
{
    struct Case {
        const char* command;
        ULONG protocol;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"00 A4 00", SCARD_PROTOCOL_T0, STATUS_INVALID_PARAMETER},                      // shorter than a header
        {"00 D6 00 00 03 01 02", SCARD_PROTOCOL_T0, STATUS_INVALID_PARAMETER},          // Lc 3, two data bytes
        {"00 D6 00 00 03 01 02 03 04 05", SCARD_PROTOCOL_T0, STATUS_INVALID_PARAMETER}, // two bytes too many
        {"00 B0 00 00 00 01 00", SCARD_PROTOCOL_T0, STATUS_NOT_SUPPORTED},              // extended Le
        {"00 A4 00 00", SCARD_PROTOCOL_T1, STATUS_INVALID_DEVICE_REQUEST},              // header names T=1
    };
    for (const Case& c : cases) {
        Arrange(Hex(c.command), 300, c.protocol);
        EXPECT_EQ(SmartcardT0Request(extension_), c.status) << c.command;
        EXPECT_EQ(extension_->SmartcardRequest.BufferLength, 0u) << c.command;
    }
    // A header whose protocol information length runs past the request.
    Arrange(Hex("00 A4 00 00"));
    const ULONG pci = 64;
    memcpy(request_.data() + 4, &pci, 4);
    EXPECT_EQ(SmartcardT0Request(extension_), STATUS_INVALID_PARAMETER);
    // No room left in the request buffer behind a reader's prefix.
    Arrange(Hex("00 D6 00 00 03 01 02 03"));
    extension_->SmartcardRequest.BufferLength = extension_->SmartcardRequest.BufferSize - 7;
    EXPECT_EQ(SmartcardT0Request(extension_), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(T0Test, DeliversTheAnswerBehindItsHeader)
{
    Arrange(Hex("00 B0 00 00 04"));
    ASSERT_EQ(SmartcardT0Request(extension_), STATUS_SUCCESS);
    ASSERT_EQ(Answer(Hex("01 02 03 04 90 00")), STATUS_SUCCESS);
    EXPECT_EQ(information_, 14u);
    EXPECT_EQ(ToHex(reply_.data(), 14), "01 00 00 00 08 00 00 00 01 02 03 04 90 00");
    EXPECT_EQ(reply_[14], 0xCC);  // nothing written beyond
}

TEST_F(T0Test, JudgesTheAnswer)
{
    struct Case {
        const char* command;
        const char* answer;
        ULONG replyCapacity;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"00 B0 00 00 04", "01 02 03 04 05 90 00", 300, STATUS_DEVICE_PROTOCOL_ERROR},  // more than Le
        {"00 B0 00 00 04", "90", 300, STATUS_DEVICE_PROTOCOL_ERROR},                    // no SW2
        {"00 D6 00 00 01 AA", "01 90 00", 300, STATUS_DEVICE_PROTOCOL_ERROR},           // data after sending
        {"00 D6 00 00 01 AA", "6A 82", 300, STATUS_SUCCESS},
        {"00 A4 00 00", "90 00", 300, STATUS_SUCCESS},
        {"00 B0 00 00 00", "", 300, STATUS_DEVICE_PROTOCOL_ERROR},
        {"00 B0 00 00 04", "01 02 03 04 90 00", 13, STATUS_BUFFER_TOO_SMALL},          // 14 needed
        {"00 B0 00 00 04", "01 02 03 04 90 00", 7, STATUS_BUFFER_TOO_SMALL},           // not even a header
    };
    for (const Case& c : cases) {
        Arrange(Hex(c.command), c.replyCapacity);
        information_ = 0;
        ASSERT_EQ(SmartcardT0Request(extension_), STATUS_SUCCESS) << c.command;
        EXPECT_EQ(Answer(Hex(c.answer)), c.status) << c.command << " / " << c.answer;
        if (!NT_SUCCESS(c.status)) {
            EXPECT_EQ(information_, 0u) << c.command << " / " << c.answer;
        }
    }
    // A full 256-byte answer to Le 0 is accepted.
    Arrange(Hex("00 B0 00 00 00"));
    ASSERT_EQ(SmartcardT0Request(extension_), STATUS_SUCCESS);
    Bytes full(256, 0x5A);
    full.push_back(0x90);
    full.push_back(0x00);
    EXPECT_EQ(Answer(full), STATUS_SUCCESS);
    EXPECT_EQ(information_, 8u + 258u);
}

TEST_F(T0Test, RawPassesBytesThrough)
{
    Arrange(Hex("11 22 33"), 300, SCARD_PROTOCOL_RAW);
    ASSERT_EQ(SmartcardRawRequest(extension_), STATUS_SUCCESS);
    EXPECT_EQ(Unit(), "11 22 33");
    ASSERT_EQ(SmartcardRawReply(extension_), STATUS_SUCCESS);  // the reply buffer is empty
    EXPECT_EQ(information_, 8u);
    EXPECT_EQ(ToHex(reply_.data(), 8), "00 00 01 00 08 00 00 00");
}

// Each engine puts its unit behind the reader's prefix only when it fits whole; a prefix the
// reader claims beyond the buffer's size is not believed. Nothing is written, the prefix stays,
// and a T=1 exchange that could not start leaves no command copy behind.
struct NoRoomCase {
    const char* name;
    ULONG protocol;
    NTSTATUS(NTAPI* request)(PSMARTCARD_EXTENSION);
    const char* command;
    ULONG unitLength;  // what the engine needs behind the prefix
};

const NoRoomCase kNoRoom[] = {
    {"T0", SCARD_PROTOCOL_T0, SmartcardT0Request, "00 D6 00 00 03 01 02 03", 8},
    // The reader's MaxIFSD of 252 is told first: an S(IFS request) of 5 bytes.
    {"T1", SCARD_PROTOCOL_T1, SmartcardT1Request, "00 D6 00 00 03 01 02 03", 5},
    {"Raw", SCARD_PROTOCOL_RAW, SmartcardRawRequest, "11 22 33 44 55", 5},
};

class NoRoom : public T0Test, public testing::WithParamInterface<NoRoomCase> {};

TEST_P(NoRoom, BehindTheReadersPrefix)
{
    const NoRoomCase& c = GetParam();
    const ULONG size = extension_->SmartcardRequest.BufferSize;
    for (ULONG prefix : {size - c.unitLength + 1, size, size + 1, 0xFFFFFFFFu}) {
        Arrange(Hex(c.command), 300, c.protocol);
        extension_->SmartcardRequest.BufferLength = prefix;
        EXPECT_EQ(c.request(extension_), STATUS_BUFFER_TOO_SMALL) << prefix;
        EXPECT_EQ(extension_->SmartcardRequest.BufferLength, prefix);
        EXPECT_EQ(LibraryBlocks(), 4u) << prefix;
    }
    // Exactly enough room: the unit ends at the buffer's last byte.
    Arrange(Hex(c.command), 300, c.protocol);
    extension_->SmartcardRequest.BufferLength = size - c.unitLength;
    EXPECT_EQ(c.request(extension_), STATUS_SUCCESS);
    EXPECT_EQ(extension_->SmartcardRequest.BufferLength, size);
}

INSTANTIATE_TEST_SUITE_P(Engines, NoRoom, testing::ValuesIn(kNoRoom),
                         [](const testing::TestParamInfo<NoRoomCase>& info) { return std::string(info.param.name); });

}  // namespace
