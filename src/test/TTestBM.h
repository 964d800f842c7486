// The test fixture's two ends for one test run: a COM port of the PC and the
// USB device whose serial side the fixture wires to it. The bench drives and
// reads the modem lines on both sides, sets both to one of two speeds, and
// sends a counting pattern through the wiring each way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/d2xx.h"
#include "platform/serialport.h"
#include "usb/BoardAt.h"

class TFtUsbDev;

// Bits compared in the data checks and bursts, per direction (0: COM port to
// board, 1: board to COM port), the bits that arrived wrong and the bytes
// that never arrived.
struct BitTally {
    std::uint64_t bits[2] = {0, 0};
    std::uint64_t errors[2] = {0, 0};
    std::uint64_t lost[2] = {0, 0};

    void Compare(int direction, const unsigned char* sent, const unsigned char* got, std::size_t n);
};

// One modem line's changes as commanded and as seen within the settle time.
struct LineTiming {
    int commanded = 0;
    int detected = 0;
    // Flips seen after the change showed, to the end of the settle time: a
    // line that chatters before it settles.
    int bounces = 0;
    // Per change seen: from the command to the last read before it showed,
    // so at most one poll step short of the true delay.
    std::vector<double> delaysMs;
};

class TTestBM {
public:
    // Opens the port, then the board; ready only when both open.
    TTestBM(const std::string& portName, const BoardAt& board);
    ~TTestBM();
    TTestBM(const TTestBM&) = delete;
    TTestBM& operator=(const TTestBM&) = delete;

    int IsReady() const { return Ready; }

    // Modem lines: one call each, result handed back.
    BOOL SetComRts();
    BOOL ClearComRts();
    BOOL SetComDtr();
    BOOL ClearComDtr();
    BOOL ClearComLines();
    FT_STATUS SetUsbDtr();
    FT_STATUS ClearUsbDtr();
    FT_STATUS SetUsbRts();
    FT_STATUS ClearUsbRts();

    // Modem status words (0x10 CTS, 0x20 DSR on both sides); a failed read gives 0.
    DWORD ComModemStatus();
    DWORD WaitComModemStatus();
    DWORD UsbModemStatus();
    DWORD WaitUsbModemStatus();
    // As the Wait calls, read at the same moment, but polled in 1 ms steps
    // meanwhile until the status shows `mask` as `on`, for timing.
    DWORD WaitComModemStatus(DWORD mask, bool on, LineTiming& timing);
    DWORD WaitUsbModemStatus(DWORD mask, bool on, LineTiming& timing);

    // Both ends to the speed; the result reports the COM side.
    bool SetSpeed300();
    bool SetSpeed115200();

    // pattern and received hold at least n (at most 256) bytes. CheckComToUsb
    // fills the pattern; CheckUsbToCom sends it as the caller left it.
    bool CheckComToUsb(unsigned char* pattern, unsigned char* received, DWORD n);
    bool CheckUsbToCom(const unsigned char* pattern, unsigned char* received, DWORD n);

    HANDLE ComHandle = INVALID_HANDLE_VALUE;
    int Ready = 0;
    DWORD SettleDelay = 50;  // ms before every modem-status read
    std::unique_ptr<TFtUsbDev> UsbDev;
    BitTally* Tally = nullptr;  // the checks' transfers are counted here when set
    // The last CheckUsbToCom that passed: from its first write to its last
    // byte read, in ns (0: none). At 300 baud the pattern's wire time is
    // far past the check's 50 ms sleep, so this times the board's rate.
    std::int64_t UsbToComNs = 0;

private:
    template <typename Read>
    DWORD WaitTimed(Read read, DWORD mask, bool on, LineTiming& timing);
    bool SetSpeed(ULONG baud, const char* definition);
};
