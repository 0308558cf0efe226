// Faults as a script or an option gives them, armed where they belong: the kernel stand-in's
// fault plan, the simulated terminal or the card in its slot.
#include <map>

#include "names.h"
#include "ntos/machine.h"
#include "session_script.h"
#include "sim/cards.h"
#include "sim/terminal.h"

namespace tallixctl {

// Routes one parsed fault to the object that can produce it and returns the sentence to print. An
// empty result means nothing was armed. `simulator` and `card` may be null: kernel faults do not
// need them, while the terminal and card cases then set `error` and arm nothing.
std::string ArmFault(const FaultSpec& fault, sim::Terminal* simulator, sim::ProtocolCard* card, std::string& error)
{
    switch (fault.target) {
    case FaultSpec::Target::Clear:
        ntos::ClearFaults();
        if (simulator) simulator->ClearFaults();
        return "faults cleared";
    case FaultSpec::Target::Pool: {
        // With `nth` 3 the text below reads "pool allocation 3 fails", or "pool allocation 3 and
        // after fails" when the fault is persistent.
        ntos::FaultRule rule;
        rule.point = ntos::FaultPoint::PoolAllocation;
        rule.nth = fault.nth;
        rule.persistent = fault.persistent;
        rule.tag = fault.tag;
        ntos::ArmFault(rule);
        return "pool allocation " + std::to_string(fault.nth) + (fault.persistent ? " and after" : "") + " fails";
    }
    case FaultSpec::Target::Call: {
        // Built once, on the first fault of this target. The keys are the exact spellings that
        // `kind` may have here.
        static const std::map<std::string, ntos::FaultPoint> points = {
            {"IoCreateDevice", ntos::FaultPoint::IoCreateDevice},
            {"IoAttachDeviceToDeviceStack", ntos::FaultPoint::IoAttachDeviceToDeviceStack},
            {"IoRegisterDeviceInterface", ntos::FaultPoint::IoRegisterDeviceInterface},
            {"IoBuildDeviceIoControlRequest", ntos::FaultPoint::IoBuildDeviceIoControlRequest},
            {"SmartcardInitialize", ntos::FaultPoint::SmartcardInitialize},
            {"PoRequestPowerIrp", ntos::FaultPoint::PoRequestPowerIrp},
            {"UsbdCreateConfigurationRequest", ntos::FaultPoint::UsbdCreateConfigurationRequest},
        };
        ntos::FaultRule rule;
        // at() throws std::out_of_range for a name outside the table, so whatever fills `kind` has
        // to accept the same names. A new call needs an entry above as well.
        rule.point = points.at(fault.kind);
        rule.persistent = fault.persistent;
        rule.status = fault.status;
        ntos::ArmFault(rule);
        return "the next " + fault.kind + " fails with " + StatusText(fault.status);
    }
    case FaultSpec::Target::LowerPnp:
    case FaultSpec::Target::LowerPower: {
        ntos::FaultRule rule;
        // Both bus targets fill the rule alike; the target decides just the fault point.
        rule.point = fault.target == FaultSpec::Target::LowerPnp ? ntos::FaultPoint::LowerPnp
                                                                 : ntos::FaultPoint::LowerPower;
        rule.minor = fault.minor;
        rule.persistent = fault.persistent;
        rule.status = fault.status;
        ntos::ArmFault(rule);
        return "the bus answers " + StatusText(fault.status);
    }
    case FaultSpec::Target::Terminal: {
        if (simulator == nullptr) {
            error = "terminal faults need the simulated terminal";
            return {};
        }
        sim::TerminalFault armed;
        // Set before the kind is chosen, because the slow branch below replaces `value`.
        armed.count = fault.count;
        armed.value = fault.value;
        if (fault.kind == "stop-answering") armed.kind = sim::FaultKind::StopAnswering;
        else if (fault.kind == "stall") armed.kind = sim::FaultKind::Stall;
        else if (fault.kind == "short") armed.kind = sim::FaultKind::ShortTransfer;
        else if (fault.kind == "count-byte") armed.kind = sim::FaultKind::CountByte;
        else if (fault.kind == "wrong-final") armed.kind = sim::FaultKind::WrongFinalByte;
        else if (fault.kind == "remove-card-after") armed.kind = sim::FaultKind::RemoveCardInAnswer;
        else if (fault.kind == "slow") {
            armed.kind = sim::FaultKind::SlowTransfers;
            // The spec counts milliseconds and the terminal gets clock ticks, so 20 is armed as 20
            // * kTicksPerMillisecond.
            armed.value = static_cast<uint32_t>(fault.value * ntos::kTicksPerMillisecond);
        } else {
            // Any kind not named above lands here, so a new kind needs its own branch before this
            // one. Channel, command code and reply status matter to this kind alone.
            armed.kind = sim::FaultKind::RefuseFrame;
            armed.channel = fault.channel;
            armed.code = fault.commandCode;
            armed.status = fault.reply;
        }
        simulator->ArmFault(armed);
        return "terminal fault armed";
    }
    case FaultSpec::Target::Card:
        if (card == nullptr) {
            error = "no simulated card in the slot";
            return {};
        }
        // `value` is a delay for slow and a number of blocks for corrupt and for the last branch,
        // which takes any remaining kind.
        if (fault.kind == "mute") card->SetMute(true);
        else if (fault.kind == "slow") card->SetExtraDelay(fault.value);
        else if (fault.kind == "corrupt") card->CorruptNextBlocks(fault.value);
        else card->LoseNextBlocks(fault.value);
        return "card fault armed";
    }
    return {};
}

}  // namespace tallixctl
