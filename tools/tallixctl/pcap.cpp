/*
 * Turns traced USB transfers into a pcap capture of usbmon records, written to disk as they come.
 * Open writes the file header, each Write adds a submit and a completion record that share one id,
 * and Close tells whether everything reached the file. A failed write does not stop the capture;
 * it sets failed_, which only Close reports. Headers go out as raw structs, so their byte order is
 * the host's and their layout must hold no padding.
 */
#include "pcap.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace tallixctl {

namespace {

// usbmon's event header as the pcap link type 220 carries it, little-endian.
struct UsbmonHeader {
    uint64_t id;
    uint8_t eventType;     // 'S' submit, 'C' complete
    uint8_t transferType;  // 2 control, 3 bulk
    uint8_t endpoint;      // address, bit 7 for IN
    uint8_t device;
    uint16_t bus;
    int8_t setupFlag;      // 0: the setup packet below is valid
    int8_t dataFlag;       // 0: data follows the header
    int64_t seconds;
    int32_t microseconds;
    int32_t status;        // 0 or a negative errno
    uint32_t urbLength;
    uint32_t dataLength;   // bytes of data in this record
    uint8_t setup[8];
    int32_t interval;
    int32_t startFrame;
    uint32_t transferFlags;
    uint32_t descriptorCount;
};
// The struct is written byte for byte. Its fields fall on their natural alignment, and a new or
// reordered field that adds padding would shift all that readers expect after it.
static_assert(sizeof(UsbmonHeader) == 64);

// Linux's URB status for a USBD status, as usbmon would report the completion.
int32_t LinuxStatus(usbbus::UsbdStatus status)
{
    // Any status without a case of its own becomes -EPROTO, so an unfamiliar failure is not shown
    // as success.
    switch (status) {
    case usbbus::kUsbdSuccess: return 0;
    case usbbus::kUsbdStall: return -EPIPE;
    case usbbus::kUsbdCanceled: return -ENOENT;
    case usbbus::kUsbdDeviceGone: return -ESHUTDOWN;
    case usbbus::kUsbdErrorShortTransfer: return -EREMOTEIO;
    case usbbus::kUsbdDataOverrun:
    case usbbus::kUsbdBufferOverrun: return -EOVERFLOW;
    default: return -EPROTO;
    }
}

// Bits of the Linux URB's transfer_flags: URB_DIR_IN, and below it URB_SHORT_NOT_OK.
constexpr uint32_t kUrbDirIn = 0x0200;
constexpr uint32_t kUrbShortNotOk = 0x0001;

}  // namespace

// Closes without reporting anything; callers that care about write errors must call Close first,
// which leaves file_ null.
PcapWriter::~PcapWriter()
{
    if (file_ != nullptr) std::fclose(file_);
}

// Returns false only when the file cannot be created. A failed header write still returns true and
// surfaces in Close.
bool PcapWriter::Open(const std::string& path, int64_t startUnixMicros, std::string* error)
{
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    startUnixMicros_ = startUnixMicros;
    // The pcap global header. This magic number marks microsecond timestamps, and the order of its
    // bytes tells readers the file's endianness.
    struct {
        uint32_t magic = 0xA1B2C3D4;
        uint16_t major = 2, minor = 4;
        int32_t zone = 0;
        uint32_t sigfigs = 0;
        uint32_t snaplen = 65535;
        uint32_t linkType = kLinkTypeUsbLinuxMmapped;
    } header;
    static_assert(sizeof header == 24);
    if (std::fwrite(&header, sizeof header, 1, file_) != 1) failed_ = true;
    return true;
}

void PcapWriter::Event(const usbbus::TraceEntry& entry, bool submit, uint64_t id)
{
    const bool control = entry.kind == usbbus::TransferKind::Control;
    UsbmonHeader header{};
    header.id = id;
    header.eventType = submit ? 'S' : 'C';
    header.transferType = control ? 2 : 3;
    // Control transfers run on endpoint 0, so only the direction bit is filled in; bulk entries
    // already carry their full address.
    header.endpoint = control ? static_cast<uint8_t>(entry.in ? 0x80 : 0x00) : entry.endpoint;
    header.device = static_cast<uint8_t>(entry.device);
    header.bus = 1;
    // Any nonzero flag means there is no setup packet. Only a control submit changes it to 0,
    // further down.
    header.setupFlag = '-';
    header.transferFlags = entry.in ? kUrbDirIn : 0;
    if (entry.in && !control && !(entry.flags & 0x02)) header.transferFlags |= kUrbShortNotOk;  // USBD_SHORT_TRANSFER_OK

    // Data travels with the submit for OUT and with the completion for IN.
    const bool carries = entry.in != submit;
    const std::vector<uint8_t>* data = carries ? &entry.bytes : nullptr;
    if (submit) {
        // A submitted transfer has no result yet, which usbmon shows as -EINPROGRESS.
        header.status = -EINPROGRESS;
        header.urbLength = entry.requested;
        if (control) {
            header.setupFlag = 0;
            const uint16_t length = static_cast<uint16_t>(entry.requested);
            // Request 6 is GET_DESCRIPTOR, a read with a length: value 0x0100 and 18 bytes
            // requested give 80 06 00 01 00 00 12 00. Other requests are written as host-to-device
            // with zero index and length.
            if (entry.request == 6) {
                const uint8_t setup[8] = {0x80, 6, static_cast<uint8_t>(entry.value), static_cast<uint8_t>(entry.value >> 8),
                                          0, 0, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
                std::memcpy(header.setup, setup, sizeof setup);
            } else {
                const uint8_t setup[8] = {0x00, entry.request, static_cast<uint8_t>(entry.value),
                                          static_cast<uint8_t>(entry.value >> 8), 0, 0, 0, 0};
                std::memcpy(header.setup, setup, sizeof setup);
            }
        }
    } else {
        header.status = LinuxStatus(entry.status);
        // The bytes the transfer moved: what the device delivered, or what it took.
        const bool moved = entry.in || entry.status == usbbus::kUsbdSuccess;
        // A failed OUT counts as zero bytes moved, while an IN counts whatever arrived, even if it
        // ended in an error.
        header.urbLength = moved ? static_cast<uint32_t>(entry.bytes.size()) : 0;
    }
    header.dataLength = data != nullptr ? static_cast<uint32_t>(data->size()) : 0;
    header.dataFlag = header.dataLength != 0 ? 0 : (entry.in ? '<' : '>');

    // Trace times are in units of 100 ns, hence the division by 10. With a start of 0, 15000000
    // units are 1500000 microseconds, stored as 1 s and 500000.
    const int64_t micros = startUnixMicros_ + (submit ? entry.submitted : entry.completed) / 10;
    header.seconds = micros / 1000000;
    header.microseconds = static_cast<int32_t>(micros % 1000000);
    struct {
        uint32_t seconds, microseconds, captured, original;
    } record = {static_cast<uint32_t>(header.seconds), static_cast<uint32_t>(header.microseconds),
                static_cast<uint32_t>(sizeof header + header.dataLength),
                static_cast<uint32_t>(sizeof header + header.dataLength)};
    if (std::fwrite(&record, sizeof record, 1, file_) != 1) failed_ = true;
    if (std::fwrite(&header, sizeof header, 1, file_) != 1) failed_ = true;
    // data is null when this event carries nothing, so the length test must come first.
    if (header.dataLength != 0 && std::fwrite(data->data(), 1, data->size(), file_) != data->size()) failed_ = true;
    ++packets_;
}

void PcapWriter::Write(const usbbus::TraceEntry& entry)
{
    // Without an open file the entry is dropped and no id is used up.
    if (file_ == nullptr) return;
    const uint64_t id = nextId_++;
    Event(entry, true, id);
    Event(entry, false, id);
}

bool PcapWriter::Close(std::string* error)
{
    if (file_ == nullptr) return true;
    // fclose flushes the buffer, so an error such as a full disk may show only here.
    if (std::fclose(file_) != 0) failed_ = true;
    file_ = nullptr;
    if (failed_ && error) *error = "writing " + path_ + " failed";
    return !failed_;
}

}  // namespace tallixctl
