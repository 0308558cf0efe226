// One operation run under every pool failure it can meet (the SQLite discipline): on a fresh
// reader over a quiet scripted device, the 1st, then the 2nd, ... allocation of the driver's tag
// "SCS4" fails, until a run completes without an injected failure; first each allocation alone,
// then every allocation from that one on. Each failed run must report a failure status and give
// back every block it took; the run without a failure must succeed.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ntos/machine.h"
#include "reader/reader.h"
#include "support/reader_on_usb.h"
#include "usb_scripted.h"

namespace tallix_test {

// Builds the reader a run works on, over the run's scripted device. Shared, so that a reader of
// a derived kind goes with its own destructor.
using PoolFailureRig =
    std::function<std::shared_ptr<ReaderOnUsb>(std::shared_ptr<usbbus::ScriptedDevice> device, ReaderOnUsb::Options)>;

inline void ForEachPoolFailure(const std::string& script, const PoolFailureRig& makeRig,
                               const std::function<NTSTATUS(ReaderOnUsb&)>& operation)
{
    for (const bool persistent : {false, true}) {
        uint64_t failedRuns = 0;
        bool completed = false;
        for (uint64_t nth = 1; nth <= 200 && !completed; ++nth) {
            SCOPED_TRACE("pool allocation " + std::to_string(nth) + (persistent ? " and every later one" : "") +
                         " fails");
            // The script device stays quiet: an operation cut short by a failure leaves lines
            // unread or sends the next frame early, which is expected here.
            auto device = std::make_shared<usbbus::ScriptedDevice>(script, usbbus::ScriptedDevice::Report{});
            ReaderOnUsb::Options options;
            options.verifyScriptAtEnd = false;
            std::shared_ptr<ReaderOnUsb> rig = makeRig(std::move(device), options);
            EXPECT_EQ(rig->ConfigureStatus(), STATUS_SUCCESS);

            const size_t blocksBefore = ntos::PoolBlocksOutstanding(SCS4_POOL_TAG);
            const uint64_t firedBefore = ntos::FaultsFired();
            ntos::FaultRule rule;
            rule.point = ntos::FaultPoint::PoolAllocation;
            rule.nth = nth;
            rule.persistent = persistent;
            rule.tag = SCS4_POOL_TAG;
            ntos::ArmFault(rule);
            const NTSTATUS status = operation(*rig);
            const bool fired = ntos::FaultsFired() != firedBefore;
            ntos::ClearFaults();

            EXPECT_EQ(ntos::PoolBlocksOutstanding(SCS4_POOL_TAG), blocksBefore) << "a scratch block was not given back";
            if (!fired) {
                EXPECT_EQ(status, STATUS_SUCCESS) << NtStatusName(status);
                EXPECT_GT(failedRuns, 0u) << "the operation took no pool block at all";
                completed = true;
                break;
            }
            ++failedRuns;
            EXPECT_FALSE(NT_SUCCESS(status)) << "a failed allocation reported as " << NtStatusName(status);
        }
        EXPECT_TRUE(completed) << "the operation kept taking pool blocks";
    }
}

}  // namespace tallix_test
