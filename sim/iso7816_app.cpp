/*
 * Runs a small card file system and PIN check on whole command APDUs. ParseApdu turns raw bytes
 * into an Apdu, and Process records it and hands it by INS to a private handler that returns data
 * with a status word. SELECT moves the current DF and EF that the binary commands then work on,
 * and VERIFY sets the flag a guarded update asks for. Process holds the non-recursive lock while a
 * handler runs, so a handler must not call a public method that locks.
 */
#include "sim/iso7816_app.h"

#include <algorithm>

namespace sim {

namespace {
// A right PIN puts the counter back to this value, while its starting value is set separately in
// the class, so change both together. It has to stay below 16 because the count is sent in the low
// four bits of 63 Cx.
constexpr int kMaxTries = 3;
ApduResponse Sw(uint8_t sw1, uint8_t sw2) { return ApduResponse{{}, sw1, sw2}; }
}  // namespace

std::vector<uint8_t> ApduResponse::Bytes() const
{
    std::vector<uint8_t> out;
    out.reserve(data.size() + 2);
    out.assign(data.begin(), data.end());
    out.push_back(sw1);
    out.push_back(sw2);
    return out;
}

// The case is told by length alone. For example 00 A4 00 00 02 3F 00 has 5 + 2 bytes and is case
// 3; one more byte would be Le and make it case 4. Any length that disagrees with Lc gives
// nullopt.
std::optional<Apdu> ParseApdu(std::span<const uint8_t> b)
{
    if (b.size() < 4) return std::nullopt;
    Apdu apdu;
    apdu.cla = b[0];
    apdu.ins = b[1];
    apdu.p1 = b[2];
    apdu.p2 = b[3];
    if (b.size() == 4) return apdu;  // case 1
    if (b.size() == 5) {             // case 2
        apdu.hasLe = true;
        apdu.le = b[4] == 0 ? 256 : b[4];
        return apdu;
    }
    size_t lc = b[4];
    if (lc == 0) return std::nullopt;  // extended lengths are not supported
    if (b.size() == 5 + lc) {          // case 3
        apdu.data.assign(b.begin() + 5, b.end());
        return apdu;
    }
    if (b.size() == 6 + lc) {  // case 4
        apdu.data.assign(b.begin() + 5, b.begin() + 5 + static_cast<long>(lc));
        apdu.hasLe = true;
        apdu.le = b.back() == 0 ? 256 : b.back();
        return apdu;
    }
    return std::nullopt;
}

uint8_t DefaultFileByte(uint16_t fid, size_t offset)
{
    // The offset >> 8 term shifts each further 256 bytes by one, because offset * 7 alone repeats
    // there in the low byte. For 2F01 at offset 0 the sum is 47 * 13 + 1 * 3 = 614, which leaves
    // 66 hex.
    return static_cast<uint8_t>((offset * 7 + (fid >> 8) * 13 + (fid & 0xFF) * 3 + (offset >> 8)) & 0xFF);
}

Iso7816App::Iso7816App(std::string pin, uint64_t challengeSeed) : pin_(std::move(pin)), random_(challengeSeed)
{
    auto ef = [&](uint16_t fid, size_t size, int parent, bool needsPin) {
        File f{fid, false, {}, {}, needsPin, parent};
        for (size_t i = 0; i < size; ++i) f.data.push_back(DefaultFileByte(fid, i));
        files_.push_back(std::move(f));
    };
    // Parents are given as indices into files_, so the order of these lines is part of the tree.
    // The MF must stay at index 0, which Reset and Select use directly.
    files_.push_back(File{0x3F00, true, {}, {}, false, -1});                                       // 0
    ef(0x2F01, 16, 0, false);                                                                      // 1
    ef(0x0101, 600, 0, true);                                                                      // 2
    files_.push_back(File{0x7F10, true, {0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01}, {}, false, 0});  // 3
    ef(0x6F01, 300, 3, false);                                                                     // 4
    ef(0x6F02, 8, 3, false);                                                                       // 5
}

// The list is wider than what Process runs: D0, for instance, counts as sending data here but is
// answered 6D 00 there.
bool Iso7816App::InstructionSendsData(uint8_t ins)
{
    switch (ins) {
    case 0xA4: case 0xD6: case 0x20: case 0xD0: case 0xDA: case 0xE2: case 0x88: case 0x82: case 0x2A:
        return true;
    default:
        return false;
    }
}

void Iso7816App::Reset()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Only the selection and the verified flag go back. The retry counter, file contents and
    // challenge state survive, so a blocked PIN stays blocked after a reset.
    currentDf_ = 0;
    currentEf_ = -1;
    verified_ = false;
}

int Iso7816App::PinTriesLeft() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return triesLeft_;
}

bool Iso7816App::PinVerified() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return verified_;
}

// Looks through the whole tree whatever is selected. An unknown identifier or a DF gives an empty
// vector, just as an empty EF would.
std::vector<uint8_t> Iso7816App::FileContents(uint16_t fid) const
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& f : files_)
        if (f.fid == fid && !f.isDf) return f.data;
    return {};
}

// Replaces the contents without asking for the PIN, and may change the size of the EF; later reads
// and updates take their bounds from the new size. An unknown identifier is ignored.
void Iso7816App::SetFileContents(uint16_t fid, std::vector<uint8_t> contents)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& f : files_)
        if (f.fid == fid && !f.isDf) f.data = std::move(contents);
}

std::vector<Apdu> Iso7816App::CommandsSeen() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return {seen_.begin(), seen_.end()};
}

// Changes nothing and uses no PIN try; nullopt only means the data may be taken, as Process checks
// again. Keep these conditions in step with those in UpdateBinary and Verify.
std::optional<ApduResponse> Iso7816App::RefuseBeforeData(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) const
{
    std::lock_guard<std::mutex> guard(lock_);
    if (cla != 0x00) return Sw(0x6E, 0x00);
    switch (ins) {
    case 0xA4: case 0xB0: case 0x84: return std::nullopt;
    case 0xD6:
        if (p1 & 0x80) return Sw(0x6A, 0x81);
        if (currentEf_ < 0) return Sw(0x69, 0x86);
        if (files_[static_cast<size_t>(currentEf_)].updateNeedsPin && !verified_) return Sw(0x69, 0x82);
        return std::nullopt;
    case 0x20:
        if (p1 != 0x00 || (p2 != 0x80 && p2 != 0x01)) return Sw(0x6A, 0x88);
        if (triesLeft_ == 0) return Sw(0x69, 0x83);
        return std::nullopt;
    default: return Sw(0x6D, 0x00);
    }
}

ApduResponse Iso7816App::Process(const Apdu& apdu)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Dropping the oldest first keeps the record at its limit. Recording comes before the class
    // check, so refused commands are kept too.
    if (seen_.size() >= kCommandsKept) seen_.pop_front();
    seen_.push_back(apdu);
    if (apdu.cla != 0x00) return Sw(0x6E, 0x00);
    switch (apdu.ins) {
    case 0xA4: return Select(apdu);
    case 0xB0: return ReadBinary(apdu);
    case 0xD6: return UpdateBinary(apdu);
    case 0x20: return Verify(apdu);
    case 0x84: return GetChallenge(apdu);
    default: return Sw(0x6D, 0x00);
    }
}

// Searches direct children only and returns an index into files_, or -1. The MF has parent -1, so
// it is not found as a child of a DF.
int Iso7816App::FindChild(int df, uint16_t fid, int kind) const
{
    for (size_t i = 0; i < files_.size(); ++i) {
        const File& f = files_[i];
        if (f.parent != df || f.fid != fid) continue;
        if (kind == 1 && !f.isDf) continue;
        if (kind == 2 && f.isDf) continue;
        return static_cast<int>(i);
    }
    return -1;
}

// For EF 2F01 with 16 bytes the result is 62 0B 82 01 01 83 02 2F 01 80 02 00 10. The file size
// goes out in two bytes and the template length in one.
std::vector<uint8_t> Iso7816App::Fcp(int index) const
{
    const File& f = files_[static_cast<size_t>(index)];
    std::vector<uint8_t> body = {0x82, 0x01, static_cast<uint8_t>(f.isDf ? 0x38 : 0x01), 0x83, 0x02,
                                 static_cast<uint8_t>(f.fid >> 8), static_cast<uint8_t>(f.fid)};
    if (!f.isDf) {
        body.insert(body.end(), {0x80, 0x02, static_cast<uint8_t>(f.data.size() >> 8), static_cast<uint8_t>(f.data.size())});
    } else if (!f.name.empty()) {
        body.push_back(0x84);
        body.push_back(static_cast<uint8_t>(f.name.size()));
        body.insert(body.end(), f.name.begin(), f.name.end());
    }
    std::vector<uint8_t> out;
    out.reserve(body.size() + 2);
    out.push_back(0x62);
    out.push_back(static_cast<uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

ApduResponse Iso7816App::Select(const Apdu& apdu)
{
    if (apdu.p2 != 0x00 && apdu.p2 != 0x0C) return Sw(0x6A, 0x86);
    int found = -1;
    if (apdu.p1 == 0x04) {
        if (apdu.data.empty()) return Sw(0x67, 0x00);
        for (size_t i = 0; i < files_.size(); ++i) {
            const File& f = files_[i];
            // The size test must come before std::equal, which would otherwise read past a shorter
            // name. With several matches the first in files_ wins.
            if (f.isDf && !f.name.empty() && apdu.data.size() <= f.name.size() &&
                std::equal(apdu.data.begin(), apdu.data.end(), f.name.begin())) {
                found = static_cast<int>(i);
                break;
            }
        }
    } else if (apdu.p1 <= 0x02) {
        if (apdu.data.empty() && apdu.p1 == 0x00) {
            found = 0;
        } else {
            if (apdu.data.size() != 2) return Sw(0x67, 0x00);
            uint16_t fid = static_cast<uint16_t>(apdu.data[0] << 8 | apdu.data[1]);
            int kind = apdu.p1 == 0x01 ? 1 : apdu.p1 == 0x02 ? 2 : 0;
            found = FindChild(currentDf_, fid, kind);
            // The wider search applies to P1 00 only, after the children: MF, current DF, its
            // parent, then children of the MF. With 7F10 current, 2F01 is found by the last step.
            if (found < 0 && kind == 0) {
                if (fid == 0x3F00) found = 0;
                else if (files_[static_cast<size_t>(currentDf_)].fid == fid) found = currentDf_;
                else if (files_[static_cast<size_t>(currentDf_)].parent >= 0 &&
                         files_[static_cast<size_t>(files_[static_cast<size_t>(currentDf_)].parent)].fid == fid)
                    found = files_[static_cast<size_t>(currentDf_)].parent;
                else found = FindChild(0, fid, 0);
            }
        }
    } else {
        return Sw(0x6A, 0x86);
    }
    if (found < 0) return Sw(0x6A, 0x82);
    // Nothing has changed up to here, so a failed SELECT keeps the old selection. A DF clears the
    // current EF, and an EF makes its own parent the current DF, which can lead out of the DF
    // selected before.
    if (files_[static_cast<size_t>(found)].isDf) {
        currentDf_ = found;
        currentEf_ = -1;
    } else {
        currentDf_ = files_[static_cast<size_t>(found)].parent;
        currentEf_ = found;
    }
    if (apdu.p2 == 0x0C) return Sw(0x90, 0x00);
    ApduResponse r{Fcp(found), 0x90, 0x00};
    if (apdu.hasLe && apdu.le < r.data.size()) r.data.resize(apdu.le);
    return r;
}

ApduResponse Iso7816App::ReadBinary(const Apdu& apdu)
{
    if (apdu.p1 & 0x80) return Sw(0x6A, 0x81);
    if (!apdu.data.empty()) return Sw(0x67, 0x00);
    if (currentEf_ < 0) return Sw(0x69, 0x86);
    const File& f = files_[static_cast<size_t>(currentEf_)];
    size_t offset = static_cast<size_t>(apdu.p1 << 8 | apdu.p2);
    if (offset >= f.data.size()) return Sw(0x6B, 0x00);
    // A missing Le also asks for 256 bytes. Reading the 600-byte file at offset 512 then gives the
    // last 88 bytes with 62 82.
    size_t wanted = apdu.hasLe ? apdu.le : 256;
    size_t n = std::min(wanted, f.data.size() - offset);
    ApduResponse r;
    r.data.assign(f.data.begin() + static_cast<long>(offset), f.data.begin() + static_cast<long>(offset + n));
    if (n < wanted) {
        r.sw1 = 0x62;
        r.sw2 = 0x82;
    }
    return r;
}

ApduResponse Iso7816App::UpdateBinary(const Apdu& apdu)
{
    if (apdu.p1 & 0x80) return Sw(0x6A, 0x81);
    if (apdu.data.empty()) return Sw(0x67, 0x00);
    if (currentEf_ < 0) return Sw(0x69, 0x86);
    File& f = files_[static_cast<size_t>(currentEf_)];
    if (f.updateNeedsPin && !verified_) return Sw(0x69, 0x82);
    size_t offset = static_cast<size_t>(apdu.p1 << 8 | apdu.p2);
    // The whole range is checked before the copy, so an update is written completely or not at all
    // and never grows the file. In a 16-byte file, 8 bytes at offset 8 just fit.
    if (offset + apdu.data.size() > f.data.size()) return Sw(0x6B, 0x00);
    std::copy(apdu.data.begin(), apdu.data.end(), f.data.begin() + static_cast<long>(offset));
    return Sw(0x90, 0x00);
}

std::optional<std::string> Iso7816App::DecodePin(const std::vector<uint8_t>& field) const
{
    std::string digits;
    // An ASCII digit has 3 in its high nibble, so an ASCII PIN cannot be taken for this form.
    if (field.size() == 8 && (field[0] & 0xF0) == 0x20) {
        size_t n = field[0] & 0x0F;
        if (n < 4 || n > 12) return std::nullopt;
        // The 14 nibbles of bytes 1 to 7 are read high nibble first. 24 12 34 FF FF FF FF FF gives
        // "1234"; each nibble after the PIN must be F.
        for (size_t i = 0; i < 14; ++i) {
            uint8_t nibble = (field[1 + i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0x0F;
            if (i < n) {
                if (nibble > 9) return std::nullopt;
                digits.push_back(static_cast<char>('0' + nibble));
            } else if (nibble != 0x0F) {
                return std::nullopt;
            }
        }
        return digits;
    }
    size_t i = 0;
    for (; i < field.size() && field[i] != 0xFF; ++i) {
        if (field[i] < '0' || field[i] > '9') return std::nullopt;
        digits.push_back(static_cast<char>(field[i]));
    }
    // After the first FF only FF may follow, so a digit behind the padding makes the field
    // invalid.
    for (; i < field.size(); ++i)
        if (field[i] != 0xFF) return std::nullopt;
    if (digits.empty()) return std::nullopt;
    return digits;
}

ApduResponse Iso7816App::Verify(const Apdu& apdu)
{
    if (apdu.p1 != 0x00 || (apdu.p2 != 0x80 && apdu.p2 != 0x01)) return Sw(0x6A, 0x88);
    // Checked before the comparison, so even the right PIN cannot unblock the card.
    if (triesLeft_ == 0) return Sw(0x69, 0x83);
    if (apdu.data.empty()) {
        if (verified_) return Sw(0x90, 0x00);
        return Sw(0x63, static_cast<uint8_t>(0xC0 | triesLeft_));
    }
    auto digits = DecodePin(apdu.data);
    if (!digits) return Sw(0x6A, 0x80);
    if (*digits == pin_) {
        triesLeft_ = kMaxTries;
        verified_ = true;
        return Sw(0x90, 0x00);
    }
    // A wrong PIN also withdraws an earlier verification. Starting from 3 tries, wrong PINs in a
    // row give 63 C2, 63 C1 and then 69 83.
    verified_ = false;
    --triesLeft_;
    if (triesLeft_ == 0) return Sw(0x69, 0x83);
    return Sw(0x63, static_cast<uint8_t>(0xC0 | triesLeft_));
}

ApduResponse Iso7816App::GetChallenge(const Apdu& apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) return Sw(0x6A, 0x86);
    if (!apdu.hasLe) return Sw(0x67, 0x00);
    ApduResponse r;
    for (uint32_t i = 0; i < apdu.le; ++i) {
        // A linear congruential step that wraps at 64 bits; the top byte is taken because the low
        // bits of such a generator repeat soonest. The state carries over to the next command, so
        // successive challenges continue one sequence.
        random_ = random_ * 6364136223846793005ULL + 1442695040888963407ULL;
        r.data.push_back(static_cast<uint8_t>(random_ >> 56));
    }
    return r;
}

}  // namespace sim
