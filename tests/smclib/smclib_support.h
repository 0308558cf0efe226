// Shared pieces of the smart card library's tests: byte strings, the reader description a
// driver gives the library, and a fixture with an initialised library on a running machine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ntos/machine.h"
#include "smclib.h"

namespace smclib_test {

using Bytes = std::vector<UCHAR>;

// "3B 02 14 50" -> {0x3B, 0x02, 0x14, 0x50}
inline Bytes Hex(std::string_view text)
{
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (c == ' ') continue;
        digits += c;
        if (digits.size() == 2) {
            bytes.push_back(static_cast<UCHAR>(std::strtoul(digits.c_str(), nullptr, 16)));
            digits.clear();
        }
    }
    return bytes;
}

inline std::string ToHex(const UCHAR* bytes, size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t index = 0; index < count; ++index) {
        if (index != 0) text += ' ';
        text += digits[bytes[index] >> 4];
        text += digits[bytes[index] & 0x0F];
    }
    return text;
}
inline std::string ToHex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }

// The data rates of a reader clocked at 3.58 MHz.
inline ULONG kDataRates[5] = {9600, 19200, 38400, 55800, 115200};

// What a USB reader driver writes into the extension before SmartcardInitialize.
inline void DescribeReader(PSMARTCARD_EXTENSION extension)
{
    extension->Version = SMCLIB_VERSION;
    auto& capabilities = extension->ReaderCapabilities;
    capabilities.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    capabilities.ReaderType = SCARD_READER_TYPE_USB;
    capabilities.Channel = 3;
    capabilities.CLKFrequency.Default = 3580;
    capabilities.CLKFrequency.Max = 3580;
    capabilities.DataRate.Default = 9600;
    capabilities.DataRate.Max = 115200;
    capabilities.DataRatesSupported.List = kDataRates;
    capabilities.DataRatesSupported.Entries = 5;
    capabilities.MaxIFSD = 252;
    extension->SmartcardRequest.BufferSize = 288;
    extension->SmartcardReply.BufferSize = 288;
}

inline size_t LibraryBlocks() { return ntos::PoolBlocksOutstanding(SMCLIB_POOL_TAG); }

// A machine and a reader's extension with the library initialised.
class LibraryTest : public testing::Test {
protected:
    explicit LibraryTest(ntos::MachineOptions options = {}) : machine_(options) {}
    void SetUp() override
    {
        extension_ = static_cast<PSMARTCARD_EXTENSION>(std::calloc(1, sizeof(SMARTCARD_EXTENSION)));
        DescribeReader(extension_);
        ASSERT_EQ(SmartcardInitialize(extension_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        SmartcardExit(extension_);
        std::free(extension_);
        EXPECT_EQ(LibraryBlocks(), 0u);
    }
    // Loads an ATR and parses it, as a reader's power callback does after a reset.
    NTSTATUS LoadAtr(const Bytes& atr)
    {
        auto& stored = extension_->CardCapabilities.ATR;
        if (!atr.empty()) memcpy(stored.Buffer, atr.data(), atr.size());
        stored.Length = static_cast<UCHAR>(atr.size());
        return SmartcardUpdateCardCapabilities(extension_);
    }

    ntos::Machine machine_;
    PSMARTCARD_EXTENSION extension_ = nullptr;
};

}  // namespace smclib_test
