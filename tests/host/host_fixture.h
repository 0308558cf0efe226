// A machine with the probe driver loaded, and terminals to plug into it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "probe_driver.h"
#include "sim/terminal.h"

namespace host_test {

using tallix_host::Handle;
using tallix_host::IoResult;
using tallix_host::Machine;
using tallix_host::PnpRecord;
using tallix_host::PnpState;
using tallix_host::Request;
using tallix_host::Terminal;

inline std::vector<uint8_t> Bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// What the host sent one terminal, as "AddDevice", "IRP_MN_START_DEVICE", ... in order.
inline std::vector<std::string> Steps(const Machine& machine, unsigned terminal)
{
    std::vector<std::string> steps;
    for (const PnpRecord& record : machine.PnpLog()) {
        if (record.terminal == terminal) steps.push_back(record.what);
    }
    return steps;
}

class HostTest : public ::testing::Test {
protected:
    HostTest() { probe::Reset(); }

    void SetUp() override
    {
        driver = machine.LoadDriver({.name = u"\\Driver\\Probe", .entry = probe::ProbeDriverEntry});
        ASSERT_NE(driver, nullptr);
    }

    Terminal* PlugTerminal(tallix_host::PlugOptions options = {})
    {
        Terminal* terminal = machine.Plug(sim::Terminal::Create(), options);
        EXPECT_NE(terminal, nullptr);
        return terminal;
    }

    // The terminal's reader opened by its interface name.
    Handle OpenReader(Terminal* terminal, tallix_host::OpenOptions options = {})
    {
        const std::vector<std::u16string> names = terminal->InterfaceNames();
        EXPECT_EQ(names.size(), 1u);
        return names.empty() ? Handle() : machine.Open(names.front(), options);
    }

    Machine machine;
    tallix_host::Driver* driver = nullptr;
};

}  // namespace host_test
