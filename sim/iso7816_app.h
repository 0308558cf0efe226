// A small ISO/IEC 7816-4 card application: what the simulated cards run once the transmission
// protocol (T=0 or T=1) has delivered a command APDU.
//
// File tree (every EF transparent):
//   MF 3F00
//     EF 2F01   16 bytes, free to read and update
//     EF 0101  600 bytes, free to read; UPDATE BINARY needs the PIN verified
//     DF 7F10   name A0 00 00 06 47 2F 00 01
//       EF 6F01  300 bytes, free to read
//       EF 6F02    8 bytes, free to read and update
//   Initial contents: byte i of an EF is DefaultFileByte(fid, i).
//
// Commands (CLA 00 only, otherwise 6E 00; unknown INS 6D 00):
//   SELECT       00 A4: P1 00 by file identifier (empty data or 3F00 selects the MF; the
//                children of the current DF, the DF itself, its parent and the MF are searched),
//                P1 01 child DF, P1 02 child EF, P1 04 by DF name (prefix match).
//                P2 00 returns an FCP template (62 .. 82 kind 83 fid [80 size] [84 name]),
//                P2 0C returns nothing; other P2 6A 86. Not found 6A 82.
//   READ BINARY  00 B0: offset P1 P2 (P1 bit 7 set: 6A 81), Le 0 means 256. No current EF 69 86,
//                offset past the end 6B 00, fewer bytes than Le: the rest with 62 82.
//   UPDATE BINARY 00 D6: offset P1 P2, data written; beyond the end 6B 00; EF 0101 without a
//                verified PIN 69 82.
//   VERIFY       00 20 00 80 (or 00 20 00 01): data is the PIN either as ASCII digits padded
//                with FF, or as an ISO 9564 format 2 block (2N, BCD digits, F padding, 8 bytes).
//                Right: 90 00 and the retry counter back at 3; wrong: 63 Cx (x tries left),
//                69 83 once blocked; a field that is neither form 6A 80 (no try used). Without
//                data: 90 00 when verified, 63 Cx otherwise. Other P1 P2: 6A 88.
//   GET CHALLENGE 00 84 00 00 Le: Le pseudo-random bytes (Le 0 means 256), repeatable per seed.
// Selection and the PIN state are reset by Reset() (the card's power-on).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    std::vector<uint8_t> data;  // the command data (Lc bytes)
    bool hasLe = false;
    uint32_t le = 0;            // Ne: 1 to 256 when hasLe
};

struct ApduResponse {
    std::vector<uint8_t> data;
    uint8_t sw1 = 0x90, sw2 = 0x00;
    std::vector<uint8_t> Bytes() const;  // data then SW1 SW2
};

// A short command APDU of case 1 to 4; nullopt when the bytes are not one.
std::optional<Apdu> ParseApdu(std::span<const uint8_t> bytes);

uint8_t DefaultFileByte(uint16_t fid, size_t offset);

class Iso7816App {
public:
    explicit Iso7816App(std::string pin = "1234", uint64_t challengeSeed = 0x5EED);

    ApduResponse Process(const Apdu& apdu);
    // The refusal a card can give from the header alone, before it takes the command data
    // (T=0 answers SW1 SW2 at once instead of a procedure byte then): a class other than 00,
    // an unknown instruction, UPDATE BINARY without a current EF or without the PIN it needs,
    // VERIFY of a blocked PIN or of an unknown reference.
    std::optional<ApduResponse> RefuseBeforeData(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) const;
    void Reset();

    // True when the INS carries command data towards the card (T=0 decides the direction of P3
    // by the instruction).
    static bool InstructionSendsData(uint8_t ins);

    int PinTriesLeft() const;
    bool PinVerified() const;
    std::vector<uint8_t> FileContents(uint16_t fid) const;
    void SetFileContents(uint16_t fid, std::vector<uint8_t> contents);
    // The APDUs processed, in order: the newest kCommandsKept, so a card that serves a long
    // session keeps flat memory.
    std::vector<Apdu> CommandsSeen() const;
    static constexpr size_t kCommandsKept = 4096;

private:
    struct File {
        uint16_t fid;
        bool isDf;
        std::vector<uint8_t> name;    // DF name (AID)
        std::vector<uint8_t> data;    // EF contents
        bool updateNeedsPin = false;
        int parent = -1;              // index into files_
    };
    ApduResponse Select(const Apdu& apdu);
    ApduResponse ReadBinary(const Apdu& apdu);
    ApduResponse UpdateBinary(const Apdu& apdu);
    ApduResponse Verify(const Apdu& apdu);
    ApduResponse GetChallenge(const Apdu& apdu);
    std::vector<uint8_t> Fcp(int index) const;
    int FindChild(int df, uint16_t fid, int kind) const;  // kind: 0 any, 1 DF, 2 EF
    std::optional<std::string> DecodePin(const std::vector<uint8_t>& field) const;

    mutable std::mutex lock_;
    std::vector<File> files_;
    int currentDf_ = 0;
    int currentEf_ = -1;
    std::string pin_;
    int triesLeft_ = 3;
    bool verified_ = false;
    uint64_t random_;
    std::deque<Apdu> seen_;
};

}  // namespace sim
