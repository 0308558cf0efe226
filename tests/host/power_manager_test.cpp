// The power manager: system sleep and wake as the platform sends them to every stack, a veto,
// the device power requests of a policy owner one at a time per device, and the fault plan's
// failures.
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "ntos/machine.h"

namespace {

using namespace host_test;

// The power requests the probe saw, as "system query S3", "device set D3", ...
std::vector<std::string> PowerSeen()
{
    std::vector<std::string> seen;
    for (const probe::Seen& entry : probe::record.All()) {
        if (entry.major != IRP_MJ_POWER) continue;
        std::string text = entry.powerType == SystemPowerState ? "system " : "device ";
        text += entry.minor == IRP_MN_QUERY_POWER ? "query " : "set ";
        text += entry.powerType == SystemPowerState
                    ? tallix_host::SystemPowerName(static_cast<SYSTEM_POWER_STATE>(entry.powerState))
                    : tallix_host::DevicePowerName(static_cast<DEVICE_POWER_STATE>(entry.powerState));
        seen.push_back(text);
    }
    return seen;
}

struct SleepCase {
    SYSTEM_POWER_STATE state;
    POWER_ACTION action;
};

class SystemSleep : public HostTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(SystemSleep, QueriesEveryStackThenSetsItAndWakesItAgain)
{
    const SleepCase& test = GetParam();
    const std::string s = tallix_host::SystemPowerName(test.state);
    Terminal* first = PlugTerminal();
    Terminal* second = PlugTerminal();
    ASSERT_EQ(machine.Sleep(test.state), STATUS_SUCCESS);
    EXPECT_EQ(machine.SystemPower(), test.state);
    // Every stack is asked first; then each is set, and the probe as its policy owner asks for D3.
    EXPECT_EQ(PowerSeen(), (std::vector<std::string>{"system query " + s, "system query " + s, "system set " + s,
                                                     "device set D3", "system set " + s, "device set D3"}));
    EXPECT_EQ(Steps(machine, first->Number()).back(), "IRP_MN_SET_POWER " + s);
    EXPECT_EQ(first->DevicePower(), PowerDeviceD3);
    EXPECT_EQ(second->DevicePower(), PowerDeviceD3);
    for (const probe::Seen& entry : probe::record.All()) {
        if (entry.major != IRP_MJ_POWER) continue;
        EXPECT_EQ(entry.status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(entry.irql, PASSIVE_LEVEL);
        if (entry.powerType == SystemPowerState) {
            EXPECT_EQ(entry.shutdownType, test.action);
        }
    }
    EXPECT_EQ(probe::record.devicePowerAnswers, (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_SUCCESS}));

    ASSERT_EQ(machine.Wake(), STATUS_SUCCESS);
    EXPECT_EQ(machine.SystemPower(), PowerSystemWorking);
    EXPECT_EQ(first->DevicePower(), PowerDeviceD0);
    EXPECT_EQ(second->DevicePower(), PowerDeviceD0);
    const std::vector<std::string> seen = PowerSeen();
    EXPECT_EQ(std::vector<std::string>(seen.end() - 4, seen.end()),
              (std::vector<std::string>{"system set S0", "device set D0", "system set S0", "device set D0"}));
    EXPECT_EQ(ntos::IrpsOutstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(States, SystemSleep,
                         ::testing::Values(SleepCase{PowerSystemSleeping1, PowerActionSleep},
                                           SleepCase{PowerSystemSleeping2, PowerActionSleep},
                                           SleepCase{PowerSystemSleeping3, PowerActionSleep},
                                           SleepCase{PowerSystemHibernate, PowerActionHibernate},
                                           SleepCase{PowerSystemShutdown, PowerActionShutdown}),
                         [](const auto& info) { return std::string(tallix_host::SystemPowerName(info.param.state)); });

TEST_F(HostTest, AVetoedSleepTellsTheQueriedStacksTheSystemStaysWorking)
{
    PlugTerminal();
    probe::config.refuseQueryPower = true;
    EXPECT_EQ(machine.Sleep(PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(machine.SystemPower(), PowerSystemWorking);
    EXPECT_EQ(PowerSeen(), (std::vector<std::string>{"system query S3", "system set S0", "device set D0"}));
    probe::config.refuseQueryPower = false;
    EXPECT_EQ(machine.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
}

TEST_F(HostTest, SleepAndWakeFitTheSystemsState)
{
    PlugTerminal();
    EXPECT_EQ(machine.Sleep(PowerSystemWorking), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(machine.Sleep(PowerSystemMaximum), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(machine.Wake(), STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(machine.Sleep(PowerSystemSleeping1), STATUS_SUCCESS);
    EXPECT_EQ(machine.Sleep(PowerSystemSleeping3), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(PowerSeen().size(), 3u);  // the first sleep only
}

TEST_F(HostTest, StacksWithoutAFunctionDriverGetNoPowerRequests)
{
    Terminal* added = PlugTerminal();
    Terminal* bare = PlugTerminal({.addAndStart = false});
    ASSERT_EQ(machine.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(Steps(machine, bare->Number()), std::vector<std::string>{});
    EXPECT_EQ(Steps(machine, added->Number()).size(), 4u);  // add, start, query, set
}

TEST_F(HostTest, FaultPlanFailuresReachThePowerSteps)
{
    Terminal* terminal = PlugTerminal();
    // The policy owner's own request is refused.
    ntos::ArmFault({.point = ntos::FaultPoint::PoRequestPowerIrp, .status = STATUS_INSUFFICIENT_RESOURCES});
    ASSERT_EQ(machine.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(probe::record.devicePowerAnswers, std::vector<NTSTATUS>{STATUS_INSUFFICIENT_RESOURCES});
    EXPECT_NE(terminal->DevicePower(), PowerDeviceD3);
    // The bus fails the system working request (after the probe's own D0 request went through):
    // the wake reports it.
    ntos::ArmFault({.point = ntos::FaultPoint::LowerPower, .nth = 2, .minor = IRP_MN_SET_POWER,
                    .status = STATUS_DEVICE_POWER_FAILURE});
    EXPECT_EQ(machine.Wake(), STATUS_DEVICE_POWER_FAILURE);
    EXPECT_EQ(machine.PnpLog().back().status, STATUS_DEVICE_POWER_FAILURE);
    EXPECT_EQ(probe::record.devicePowerAnswers, (std::vector<NTSTATUS>{STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS}));
}

// The probe holds its device set-power requests until the test lets them go: a second one for
// the same device reaches it only after it started the next power request.
TEST_F(HostTest, DevicePowerRequestsOfOneDeviceComeOneAtATime)
{
    Terminal* terminal = PlugTerminal();
    probe::config.holdDevicePower = true;
    NTSTATUS d3 = STATUS_PENDING, d0 = STATUS_PENDING;
    tallix_host::ApplicationThread first("policy D3", [&] { d3 = terminal->RequestDevicePower(IRP_MN_SET_POWER, PowerDeviceD3); });
    machine.Pause(5);
    ASSERT_EQ(probe::HeldDevicePowerRequests(), 1u);
    tallix_host::ApplicationThread second("policy D0", [&] { d0 = terminal->RequestDevicePower(IRP_MN_SET_POWER, PowerDeviceD0); });
    machine.Pause(5);
    EXPECT_EQ(probe::HeldDevicePowerRequests(), 1u) << "the second request reached a device still serving the first";
    EXPECT_EQ(PowerSeen(), (std::vector<std::string>{"device set D3"}));

    probe::ReleaseDevicePower();
    machine.Pause(5);
    EXPECT_EQ(PowerSeen(), (std::vector<std::string>{"device set D3", "device set D0"}));
    probe::ReleaseDevicePower();
    first.Join();
    second.Join();
    EXPECT_EQ(d3, STATUS_SUCCESS);
    EXPECT_EQ(d0, STATUS_SUCCESS);
    EXPECT_EQ(terminal->DevicePower(), PowerDeviceD0);
}

}  // namespace
