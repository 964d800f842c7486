/*
 * Sends a fixed pattern each way between the board and a COM port, both set to 8E1, and counts the
 * bytes that arrive right. Setup, transfer and evaluation run in that order, and the board goes
 * back to 8N1 on each path that tried to change it. The result keeps a loop that could not run
 * apart from one that ran and failed.
 */
#include "eeprom/ParityLoopback.h"

#include <array>
#include <cstring>

#include "platform/serialport.h"

namespace {

constexpr UCHAR kEvenParity = 2;  // the D2XX parity code
constexpr ULONG kBaud = 115200;

using Bytes = std::array<unsigned char, kLoopbackBytes>;

Bytes Pattern(unsigned char seed)
{
    // Bytes of odd and of even weight alike, so a wrong parity bit shows in each half.
    Bytes b{};
    // The sum wraps at 256: from seed 0x5A, byte 1 is 0x7F and byte 5 is 275 - 256 = 0x13. As 37
    // is odd, the 16 bytes all differ, so a lost or shifted byte shows.
    for (unsigned i = 0; i < kLoopbackBytes; ++i)
        b[i] = static_cast<unsigned char>(seed + 37 * i);
    return b;
}

unsigned Right(const Bytes& sent, const Bytes& got, DWORD n)
{
    unsigned right = 0;
    for (DWORD i = 0; i < n; ++i)
        right += sent[i] == got[i] ? 1 : 0;
    return right;
}

// Moves up to kLoopbackBytes in calls of move(offset, count, &moved), until a
// call fails or moves nothing; returns how many moved.
template <typename Move>
DWORD MoveAll(Move move)
{
    DWORD done = 0;
    while (done < kLoopbackBytes) {
        DWORD part = 0;
        // A read that times out succeeds with zero bytes, so stopping on zero is what ends the
        // loop when the line falls silent.
        if (!move(done, kLoopbackBytes - done, &part) || part == 0)
            break;
        done += part;
    }
    return done;
}

}  // namespace

LoopbackResult ParityLoopback(FT_HANDLE board, const std::string& comPort)
{
    LoopbackResult r;
    const HANDLE com = CreateFileA(varnel::ComPortDevicePath(comPort).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (com == INVALID_HANDLE_VALUE) {
        r.why = comPort + " could not be opened";
        return r;
    }
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = 28;
    // A read ends at kLoopbackBytes, after a 20 ms gap, or after 100 ms with nothing.
    COMMTIMEOUTS timeouts{20, 1, 100, 20, 200};
    const bool portSet =
        BuildCommDCBA("115200,e,8,1", &dcb) && SetCommState(com, &dcb) && SetCommTimeouts(com, &timeouts);
    // Tried only once the port is set, so portSet alone tells below which side refused.
    const bool boardSet = portSet && FT_SetBaudRate(board, kBaud) == FT_OK &&
                          FT_SetDataCharacteristics(board, 8, 0, kEvenParity) == FT_OK &&
                          FT_SetTimeouts(board, 100, 200) == FT_OK;
    if (!boardSet) {
        CloseHandle(com);
        FT_SetDataCharacteristics(board, 8, 0, 0);
        r.why = portSet ? "the board did not take 115200 8E1" : comPort + " did not take 115200 8E1";
        return r;
    }
    // Bytes left from earlier traffic would come first and shift the comparison.
    PurgeComm(com, PURGE_RXCLEAR);
    varnel::PortCounters before{}, after{};
    // Without counters the bytes alone decide. With them, only growth during this run counts, not
    // older errors.
    const bool counted = varnel::CommCounters(com, &before);

    // The two patterns differ at each position, so bytes echoed back to their sender do not pass
    // for the other side's.
    const Bytes toPort = Pattern(0x5A), toBoard = Pattern(0xC3);
    Bytes atPort{}, atBoard{};
    auto toBoardSent = [&](DWORD at, DWORD n, DWORD* moved) {
        return FT_Write(board, const_cast<unsigned char*>(toPort.data()) + at, n, moved) == FT_OK;
    };
    auto atPortRead = [&](DWORD at, DWORD n, DWORD* moved) {
        return ReadFile(com, atPort.data() + at, n, moved, nullptr) != FALSE;
    };
    auto toPortSent = [&](DWORD at, DWORD n, DWORD* moved) {
        return WriteFile(com, toBoard.data() + at, n, moved, nullptr) != FALSE;
    };
    auto atBoardRead = [&](DWORD at, DWORD n, DWORD* moved) {
        return FT_Read(board, atBoard.data() + at, n, moved) == FT_OK;
    };
    // Board to port first, then port to board; a read ends when nothing more comes.
    const DWORD fromBoard = MoveAll(toBoardSent) == kLoopbackBytes ? MoveAll(atPortRead) : 0;
    // A write that falls short skips its read and leaves the count at 0.
    const DWORD fromPort = MoveAll(toPortSent) == kLoopbackBytes ? MoveAll(atBoardRead) : 0;
    const bool errors = counted && varnel::CommCounters(com, &after) &&
                        (after.parity != before.parity || after.framing != before.framing);
    CloseHandle(com);
    FT_SetDataCharacteristics(board, 8, 0, 0);

    // One direction is enough to count as run: 16 bytes at the port and none at the board is a
    // failed loop, not an absent one.
    if (fromBoard == 0 && fromPort == 0) {
        r.why = "nothing came back on " + comPort;
        return r;
    }
    r.ran = true;
    const unsigned rightAtPort = Right(toPort, atPort, fromBoard), rightAtBoard = Right(toBoard, atBoard, fromPort);
    r.passed = rightAtPort == kLoopbackBytes && rightAtBoard == kLoopbackBytes && !errors;
    if (!r.passed) {
        const std::string n = std::to_string(kLoopbackBytes);
        r.why = "8E1 loopback on " + comPort + ": " + std::to_string(rightAtPort) + " of " + n +
                " bytes right at the port, " + std::to_string(rightAtBoard) + " of " + n + " at the board" +
                (errors ? ", parity or framing errors" : "");
    }
    return r;
}
