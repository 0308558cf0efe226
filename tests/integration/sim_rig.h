// The driver's card services, reader link and USB stand-in, the smart card library and the
// simulated terminal with one card, run against each other on the virtual clock through an
// application's standard requests (support/sim_reader.h), with the card application's files and
// answers (support/card_files.h).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/atr.h"
#include "support/card_files.h"
#include "support/sim_reader.h"

namespace tallix_integration {

using tallix_test::FileBytes;
using tallix_test::kReadBinary256;
using tallix_test::kSelectEf0101;
using tallix_test::SimReader;
using tallix_test::TransmitResult;
using tallix_test::WithStatus;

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
