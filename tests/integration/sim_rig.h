// The driver's card services, reader link and USB stand-in, the smart card library and the
// simulated terminal with one card, run against each other on the virtual clock through an
// application's standard requests (support/sim_reader.h). Helpers for the card application's
// files and answers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/atr.h"
#include "sim/iso7816_app.h"
#include "support/sim_reader.h"

namespace tallix_integration {

using tallix_test::SimReader;
using tallix_test::TransmitResult;

const std::vector<UCHAR> kSelectEf0101 = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};
const std::vector<UCHAR> kReadBinary256 = {0x00, 0xB0, 0x00, 0x00, 0x00};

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

inline std::string TestName(const std::string& name)
{
    std::string out;
    for (char c : name) out += (c == '-') ? '_' : c;
    return out;
}

// A card reset and `protocol` selected as an application does it: the power request, then the
// set-protocol request; with `atRate` the PTS asks for those indices (as the vendor code that
// sets a bit rate stores them before it selects), else for what the library proposed.
struct Rate {
    UCHAR fl, dl;
};

inline void StartSession(SimReader& reader, ULONG protocol, const Rate* atRate = nullptr)
{
    ASSERT_EQ(reader.Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    if (atRate != nullptr) {
        PTS_DATA& pts = reader.Smartcard()->CardCapabilities.PtsData;
        pts.Fl = atRate->fl;
        pts.Dl = atRate->dl;
    }
    const tallix_test::RequestResult selected = reader.SetProtocol(protocol);
    ASSERT_EQ(selected.status, STATUS_SUCCESS);
    ASSERT_EQ(tallix_test::ResultUlong(selected), protocol & ~SCARD_PROTOCOL_DEFAULT);
}

}  // namespace tallix_integration
