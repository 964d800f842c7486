// The simulated bench. Everything runs on the caller's thread: every driver
// call first brings the bench up to the clock's present ("advance"), moving
// the bytes whose last bit has arrived by now from the wires into the
// receivers' buffers. A blocking call works out from the arrival stamps when
// its condition is met and sleeps on the clock until then, so a virtual clock
// makes a 300-baud exchange instant and the same on every run.
//
// Bench::Impl holds the whole bench; its members are defined by side:
//   BenchWire.cpp     time: advancing, delivering, wake-up times
//   BenchUsb.cpp      boards on the bus, their EEPROM, the D2XX calls
//   BenchSerial.cpp   COM ports, the serial calls
//   BenchFixture.cpp  placement, routing through the fixture, its modem links
//   Bench.cpp         construction, change notices, handles, the two drivers
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/BenchFixture.h"
#include "sim/BenchSerial.h"
#include "sim/BenchUsb.h"
#include "sim/BenchWire.h"
#include "sim/SimBench.h"

namespace varnel::sim {

struct Bench::Impl {
    Bench* owner = nullptr;
    std::vector<std::unique_ptr<BoardRt>> boards;  // id = index + 1, never reused
    std::array<PortRt, kPortCount> ports;
    std::vector<int> deviceList;  // board ids at the last FT_CreateDeviceInfoList
    bool listed = false;
    bool createListFails = false;
    FixtureRt fixture;
    PeerRt peer;
    std::map<std::uintptr_t, UsbHandle> usbHandles;
    std::map<std::uintptr_t, ComHandle> comHandles;
    std::uintptr_t nextToken = 0x5100;
    std::uint64_t serialCalls = 0;
    bool advancing = false;
    std::string lastProgramError;  // why the last FT_EE_Program was refused

    struct UsbDrv;
    struct SerialDrv;

    Impl();
    void Notify();
    FT_HANDLE NewToken();

    // ---- time (BenchWire.cpp) ----
    std::vector<Wire*> Wires();
    std::pair<std::int64_t, BoardRt*> NextUnplug();
    void AdvanceTo(std::int64_t t);
    void Advance();
    void Deliver(const WireByte& b);
    bool Echoes(int boardId);
    std::int64_t NextWake(Endpoint e, std::size_t k, std::int64_t limit);

    // ---- boards and the D2XX calls (BenchUsb.cpp) ----
    BoardRt* FindBoard(int id);
    BoardRt& BoardAt(int id);
    static Format DeviceFormat(const BoardRt& b);
    static Format FirmwareFormat(const BoardRt& b);
    void SetBoardLine(BoardRt& b, bool dtrLine, bool on, std::int64_t now);
    int Plug(BoardConfig config);
    void DoUnplug(BoardRt& b, std::int64_t at);
    std::vector<int> Plugged() const;
    BoardRt* Use(FT_HANDLE h, const char* name, bool transfer, FT_STATUS& status);
    FT_STATUS Done(BoardRt& b, FT_STATUS status);
    FT_STATUS CreateDeviceInfoList(DWORD* n);
    FT_STATUS Open(int index, FT_HANDLE* h);
    FT_STATUS Close(FT_HANDLE h);
    FT_STATUS Read(FT_HANDLE h, void* buffer, DWORD toRead, DWORD* got);
    FT_STATUS Write(FT_HANDLE h, const void* buffer, DWORD toWrite, DWORD* done);
    FT_STATUS SetBaudRate(FT_HANDLE h, ULONG baud);
    FT_STATUS SetDataCharacteristics(FT_HANDLE h, UCHAR bits, UCHAR stop, UCHAR parity);
    FT_STATUS SetFlowControl(FT_HANDLE h, USHORT flow, UCHAR, UCHAR);
    FT_STATUS SetTimeouts(FT_HANDLE h, ULONG readMs, ULONG writeMs);
    FT_STATUS SetLine(FT_HANDLE h, bool dtrLine, bool on);
    FT_STATUS GetModemStatus(FT_HANDLE h, ULONG* status);
    FT_STATUS EE_Read(FT_HANDLE h, FT_PROGRAM_DATA* d);
    FT_STATUS EE_Program(FT_HANDLE h, const FT_PROGRAM_DATA* d);
    FT_STATUS GetDeviceInfo(FT_HANDLE h, FT_DEVICE* type, DWORD* id, char* serial16, char* description64);

    // ---- COM ports and the serial calls (BenchSerial.cpp) ----
    PortRt* FindPort(int n);
    PortRt& PortAt(int n);
    static Format PortFormat(const PortRt& p);
    void SetPortLine(PortRt& p, bool dtrLine, bool on, std::int64_t now);
    PortRt* UsePort(HANDLE h, const char* name);
    HANDLE PortOpen(const std::string& name);
    void ReleasePort(PortRt& p);
    BOOL PortClose(HANDLE h);
    BOOL PortRead(HANDLE h, void* buffer, DWORD toRead, DWORD* got);
    BOOL PortWrite(HANDLE h, const void* buffer, DWORD toWrite, DWORD* written);
    BOOL PortEscape(HANDLE h, DWORD func);
    BOOL PortGetModemStatus(HANDLE h, DWORD* status);
    BOOL PortGetState(HANDLE h, DCB* dcb);
    BOOL PortSetState(HANDLE h, const DCB* dcb);
    BOOL PortGetTimeouts(HANDLE h, COMMTIMEOUTS* t);
    BOOL PortSetTimeouts(HANDLE h, const COMMTIMEOUTS* t);
    BOOL PortSetMask(HANDLE h, DWORD mask);
    BOOL PortPurge(HANDLE h, DWORD flags);

    // ---- the fixture (BenchFixture.cpp) ----
    void PlaceInFixture(int boardId, int comPort);
    BoardRt* FixtureBoardRt();
    PortRt* FixturePortRt();
    bool FixtureJoins(int boardId, int port);
    Endpoint ThroughFixture(bool toDevice, std::uint8_t& v);
    void SendFromDevice(BoardRt& b, std::uint8_t v, std::int64_t now);
    void SendFromPort(PortRt& p, std::uint8_t v, std::int64_t now);
    bool Follow(Link link, const Signal& src, std::int64_t now);
    ULONG DeviceModemStatus(const BoardRt& b, std::int64_t now);
    DWORD PortModemStatus(const PortRt& p, std::int64_t now);
};

}  // namespace varnel::sim
