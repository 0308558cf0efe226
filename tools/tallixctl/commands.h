// tallixctl's commands that take one step at a time on a running stack (tallixctl --help lists
// them). Each prints what it did and returns the exit status: 0 on success, 1 with a message on
// stderr that says what failed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scriptor.h"
#include "session.h"

namespace tallixctl {

int Fail(const std::string& message);  // prints "tallixctl: message" to stderr; returns 1

int ListReaders(Stack& stack);
// action: "cold", "warm" or "down"; with `decode` the ATR's decoded view follows.
int PowerCard(Stack& stack, const std::string& action, bool decode);
// protocol: SCARD_PROTOCOL_T0 or T1; dl 1..5 negotiates by IOCTL_VENDOR_SET_PTS_DL instead.
int SelectProtocol(Stack& stack, ULONG protocol, unsigned dl);
// protocol 0: T=1 when the card offers it.
int SendApdus(Stack& stack, const std::vector<ScriptorLine>& lines, ULONG protocol);
int SendControl(Stack& stack, uint32_t code, const std::vector<uint8_t>& input, ULONG outputLength, bool powerFirst);
int MoveCard(Stack& stack, bool insert, const std::string& preset);
int SleepAndWake(Stack& stack, SYSTEM_POWER_STATE state);

}  // namespace tallixctl
