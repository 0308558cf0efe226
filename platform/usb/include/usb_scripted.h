// The scripted device: a stand-in terminal for wire-exact tests. It expects the host's frames in
// the order a script gives and answers each read as the script says; the first frame that differs
// is reported with what was expected and what came, and from then on every transfer is stalled,
// so a derailed test ends quickly instead of waiting out time-outs.
//
// Script: one line an exchange, steps separated by '|'; blank lines and '#' comments are ignored.
//   > 1F 89 | < F1 01        the host sends 1F 89 (one bulk OUT); its next read gets F1 01
//   > 1F 80 | < timeout      the read is never answered (the host's time limit cancels it)
//   > 1F 87 | < short F1     a reply that must be shorter than the host's buffer
//   > 1F 83 00 00 | < stall  the read is stalled
//   < F1 03 3B 02 14         a read with no frame before it
//   > 1F 82                  a frame with no read after it
//   > *                      any frame
//   > 1F ?? 00               '??' matches any byte
// Bytes are hex, separated by spaces or run together ("1F89"). After the bytes of either
// direction a step may say how it completes:
//   stall | error C0000011 (a USBD status) | timeout (never completes) | after 300ms / after 2s
//   (completes on the virtual clock). A read may also be "< empty" (a zero-length packet).
//
// Standing answers, for frames that may come at any time (the card-status polls):
//   always > 1F 89 | < F1 01   from here on, a 1F 89 that the script does not expect next is
//                              taken and its next read answered F1 01, however often it comes
// A standing answer takes effect when the script reaches its line (every step before it was
// consumed) and replaces an earlier one for the same frame, so a script can change what the
// polls see (a card taken out) at the point where that happens. A frame the script expects next
// is always played by the script, not by a standing answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ntos/machine.h"
#include "usb_device.h"

namespace usbbus {

class ScriptedDevice : public UsbDevice, public std::enable_shared_from_this<ScriptedDevice> {
public:
    using Report = std::function<void(const std::string& message)>;

    struct Options {
        std::vector<uint8_t> deviceDescriptor;         // empty: the default below
        std::vector<uint8_t> configurationDescriptor;  // empty: the terminal's (IN 0x82, then OUT 0x01)
        bool stallDeviceDescriptor = false;
        bool stallConfigurationDescriptor = false;
    };

    // `report` receives each failure (a test hooks its assertion macro here); failures are also
    // kept for Failures(). A script that does not parse is reported at once.
    explicit ScriptedDevice(std::string_view script, Report report = {});
    ScriptedDevice(std::string_view script, Report report, Options options);
    ~ScriptedDevice() override;  // stops its pending replies

    // More exchanges at the end of the script.
    void Append(std::string_view script);

    // The lines (as written) with steps not yet consumed.
    std::vector<std::string> Unconsumed() const;
    bool Finished() const;
    // Reports a failure for every unconsumed line; true when there was none.
    bool VerifyFinished();
    std::vector<std::string> Failures() const;
    bool Derailed() const;
    // Reads and frames the device holds without an answer (time-outs not yet cancelled).
    size_t Held() const;
    size_t Cancellations() const;

    // The terminal's descriptors: one interface 0 (vendor class) with bulk IN 0x82 first and bulk
    // OUT 0x01 second, `maxPacketSize` each; wTotalLength 32.
    static std::vector<uint8_t> TerminalDeviceDescriptor();
    static std::vector<uint8_t> TerminalConfigurationDescriptor(uint16_t maxPacketSize = 64);

    // UsbDevice
    std::vector<uint8_t> DeviceDescriptor() override;
    std::vector<uint8_t> ConfigurationDescriptor() override;
    void Submit(TransferPtr transfer) override;
    void Cancelled(const TransferPtr& transfer) override;
    void Unplugged() override;

    // Frames taken and reads answered by standing answers.
    size_t StandingFrames() const;

    enum class Completion { Now, Later, Never };
    struct Step {
        bool out = true;                  // a frame from the host, or a read
        bool any = false;                 // "> *"
        std::vector<int> bytes;           // -1: any byte ("??")
        bool mustBeShort = false;
        UsbdStatus status = kUsbdSuccess;
        Completion completion = Completion::Now;
        LONGLONG delay = 0;               // 100 ns units, for Later
        size_t line = 0;                  // index into lines_
    };

    struct Standing {
        size_t activeFrom = 0;     // index of the first step after its line
        Step frame;                // the frame it answers
        std::vector<Step> replies;  // what the reads after that frame get
    };

private:
    void Parse(std::string_view script);
    // With lock_ held: the standing answer for a frame, or null.
    const Standing* StandingFor(const std::vector<uint8_t>& frame) const;
    static bool Matches(const Step& step, const std::vector<uint8_t>& frame);
    void Play(TransferPtr transfer, const Step& step);
    // With lock_ held: why a reply that was to be short does not fit `capacity`, or empty.
    std::string ShortReplyFailure(const Step& step, size_t capacity) const;
    void Fail(std::string message);  // with lock_ not held
    void StopTimers();
    std::string Describe(const Step& step) const;

    mutable std::mutex lock_;
    Report report_;
    Options options_;
    std::vector<std::string> lines_;
    std::vector<Step> steps_;
    std::vector<Standing> standing_;
    std::vector<Step> owed_;  // replies of standing answers that the next reads get, in order
    size_t standingFrames_ = 0;
    size_t next_ = 0;
    bool derailed_ = false;
    bool unplugged_ = false;
    std::vector<std::string> failures_;
    std::vector<TransferPtr> held_;
    std::map<Transfer*, ntos::TimerId> timers_;
    size_t cancellations_ = 0;
};

}  // namespace usbbus
