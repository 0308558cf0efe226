// The driver's reader link, the smart card library and the simulated terminal with one card,
// wired together by the driver itself: the host machine plugs the terminal, and the driver adds
// and starts the reader over it. For tests that run the three against each other on the virtual
// clock.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/driver.h"
#include "host.h"
#include "sim/cards.h"
#include "sim/terminal.h"

namespace tallix_integration {

inline std::shared_ptr<sim::Terminal> TerminalWithCard(const std::shared_ptr<sim::ProtocolCard>& card,
                                                       const sim::TerminalSettings& settings)
{
    std::shared_ptr<sim::Terminal> terminal = sim::Terminal::Create(settings);
    terminal->InsertCard(card);
    return terminal;
}

// One terminal, one card in its slot, and the reader the driver started over it (the library
// initialised with it).
class SimSlot {
public:
    explicit SimSlot(sim::CardSettings card, sim::TerminalSettings terminal = {})
        : card_(std::make_shared<sim::ProtocolCard>(std::move(card))), terminal_(TerminalWithCard(card_, terminal))
    {
        machine_.LoadDriver({});
        // The start reads the card status: the card in the slot is present from then on.
        reader_ = machine_.Plug(terminal_);
    }

    bool Ready() const { return reader_ != nullptr && reader_->State() == tallix_host::PnpState::Started; }
    READER_EXTENSION* Reader() { return Smartcard()->ReaderExtension; }
    SMARTCARD_EXTENSION* Smartcard()
    {
        return &static_cast<DEVICE_EXTENSION*>(reader_->FunctionDevice()->DeviceExtension)->SmartcardExtension;
    }
    // Virtual time since the machine started, in milliseconds.
    static LONGLONG Elapsed() { return tallix_host::Machine::ElapsedMs(); }
    sim::Terminal& Terminal() { return *terminal_; }
    sim::ProtocolCard& Card() { return *card_; }

    // Card power-on as the reset does it: power off, power on at class B with the longest wait
    // for the first byte, the answer-to-reset stored and parsed by the library.
    NTSTATUS PowerOn(std::vector<uint8_t>* atr = nullptr)
    {
        (void)RdrCommand(Reader(), RDR_CMD_CARD_POWER_OFF, 0, nullptr, nullptr, nullptr);
        const UCHAR powerOn[2] = {2, 0x20};
        UCHAR answer[64] = {};
        ULONG answerLength = sizeof(answer);
        NTSTATUS status = RdrCommand(Reader(), RDR_CMD_CARD_POWER_ON, sizeof(powerOn), powerOn, answer, &answerLength);
        if (atr != nullptr) atr->assign(answer, answer + (NT_SUCCESS(status) ? answerLength : 0));
        if (!NT_SUCCESS(status)) return status;
        if (answerLength > sizeof(Smartcard()->CardCapabilities.ATR.Buffer)) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(Smartcard()->CardCapabilities.ATR.Buffer, answer, answerLength);
        Smartcard()->CardCapabilities.ATR.Length = static_cast<UCHAR>(answerLength);
        Smartcard()->ReaderCapabilities.CurrentState = SCARD_SWALLOWED;
        return SmartcardUpdateCardCapabilities(Smartcard());
    }

    // What protocol selection leaves behind for T=1 without a speed change.
    NTSTATUS SelectT1()
    {
        Smartcard()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
        NTSTATUS status = RdrProgramTiming(Smartcard());
        Reader()->ReadTimeout = Smartcard()->CardCapabilities.T1.BWT / 1000;
        Smartcard()->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
        return status;
    }

private:
    tallix_host::Machine machine_;
    std::shared_ptr<sim::ProtocolCard> card_;
    std::shared_ptr<sim::Terminal> terminal_;
    tallix_host::Terminal* reader_ = nullptr;
};

struct T1Result {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::vector<uint8_t> answer;  // response data and SW1 SW2, without the 8-byte header
    std::vector<ULONG> readTimeouts;  // ReadTimeout in force for each prologue wait
    unsigned blocks = 0;              // blocks sent to the card
};

// The T=1 transmission loop as the driver's T=1 callback runs it: the library builds each block,
// the reader link carries it to the card and collects the card's block (prologue under the block
// waiting time times the extension in force, then LEN and the epilogue), and the library judges it.
inline T1Result TransmitT1(SMARTCARD_EXTENSION* smartcard, const std::vector<uint8_t>& apdu, size_t replyCapacity = 8 + 258)
{
    READER_EXTENSION* reader = smartcard->ReaderExtension;
    std::vector<UCHAR> request(sizeof(SCARD_IO_REQUEST) + apdu.size());
    const SCARD_IO_REQUEST header{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
    std::memcpy(request.data(), &header, sizeof(header));
    std::memcpy(request.data() + sizeof(header), apdu.data(), apdu.size());
    std::vector<UCHAR> reply(replyCapacity, 0xCC);
    ULONG_PTR information = 0;
    smartcard->IoRequest.RequestBuffer = request.data();
    smartcard->IoRequest.RequestBufferLength = static_cast<ULONG>(request.size());
    smartcard->IoRequest.ReplyBuffer = reply.data();
    smartcard->IoRequest.ReplyBufferLength = static_cast<ULONG>(reply.size());
    smartcard->IoRequest.Information = &information;
    std::memcpy(reply.data(), &header, sizeof(header));

    const ULONG edcLength = (smartcard->CardCapabilities.T1.EDC & SCARD_T1_EDC_CRC) ? 2 : 1;
    T1Result result;
    NTSTATUS status;
    for (;;) {
        smartcard->SmartcardRequest.BufferLength = 0;
        smartcard->T1.NAD = 0;
        status = SmartcardT1Request(smartcard);
        if (!NT_SUCCESS(status)) break;
        ++result.blocks;
        (void)RdrWriteCardData(reader, RDR_CHANNEL, smartcard->SmartcardRequest.Buffer,
                               smartcard->SmartcardRequest.BufferLength);
        status = RdrWriteRegister(reader, RDR_CMD_SEND_TO_CARD, 0, nullptr);
        smartcard->SmartcardReply.BufferLength = 0;
        if (!NT_SUCCESS(status)) break;

        const ULONG blockWaiting = reader->ReadTimeout;
        const UCHAR wtx = smartcard->T1.Wtx;
        if (wtx != 0) reader->ReadTimeout = blockWaiting * wtx;
        result.readTimeouts.push_back(reader->ReadTimeout);
        ULONG collected = 3;
        status = RdrReadCardData(reader, smartcard->SmartcardReply.Buffer, &collected);
        reader->ReadTimeout = blockWaiting;
        if (NT_SUCCESS(status)) {
            ULONG rest = smartcard->SmartcardReply.Buffer[2] + edcLength;
            status = RdrReadCardData(reader, smartcard->SmartcardReply.Buffer + 3, &rest);
            smartcard->SmartcardReply.BufferLength = 3 + rest;
        }
        if (status == STATUS_CRC_ERROR || status == STATUS_IO_TIMEOUT) status = STATUS_SUCCESS;
        if (NT_SUCCESS(status)) status = SmartcardT1Reply(smartcard);
        if (status != STATUS_MORE_PROCESSING_REQUIRED) break;
    }
    result.status = status == STATUS_IO_TIMEOUT ? STATUS_DEVICE_PROTOCOL_ERROR : status;
    if (NT_SUCCESS(result.status) && information >= sizeof(SCARD_IO_REQUEST) && information <= reply.size()) {
        result.answer.assign(reply.begin() + sizeof(SCARD_IO_REQUEST), reply.begin() + static_cast<long>(information));
    }
    smartcard->IoRequest = {};
    return result;
}

inline std::vector<uint8_t> FileBytes(uint16_t fid, size_t offset, size_t count)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) bytes.push_back(sim::DefaultFileByte(fid, offset + i));
    return bytes;
}

inline std::vector<uint8_t> WithStatus(std::vector<uint8_t> data, uint8_t sw1 = 0x90, uint8_t sw2 = 0x00)
{
    data.push_back(sw1);
    data.push_back(sw2);
    return data;
}

}  // namespace tallix_integration
