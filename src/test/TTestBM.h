// The test fixture's two ends for one test run: a COM port of the PC and the
// USB device whose serial side the fixture wires to it. The bench drives and
// reads the modem lines on both sides, sets both to one of two speeds, and
// sends a counting pattern through the wiring each way.
#pragma once

#include <memory>
#include <string>

#include "platform/d2xx.h"
#include "platform/serialport.h"
#include "usb/BoardAt.h"

class TFtUsbDev;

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

private:
    bool SetSpeed(ULONG baud, const char* definition);
};
