// The simulated bench. Every driver call first brings the bench up to the
// clock's present ("advance"), moving the bytes whose last bit has arrived by
// now from the wires into the receivers' buffers. A blocking call works out
// from the arrival stamps when its condition is met and sleeps on the clock
// until then, so a virtual clock makes a 300-baud exchange instant and the
// same on every run.
//
// Calls may come from several threads (fixture slots, the window, tests).
// One mutex holds the whole bench: every entry point (the two drivers'
// calls, Bench's functions) takes it through Lock, and the members below
// assume it held. A blocking call lets go of it while it sleeps and
// re-checks everything when it has it again; a call that sends bytes or
// changes the bus wakes the sleepers, whose wake-up time may come sooner
// now. Change notices go out after the mutex is released.
//
// Bench::Impl holds the whole bench; its members are defined by side:
//   BenchWire.cpp     time: advancing, delivering, wake-up times, sleeping
//   BenchUsb.cpp      boards on the bus, their EEPROM, the D2XX calls
//   BenchSerial.cpp   COM ports, the serial calls
//   BenchFixture.cpp  placement, routing through the fixtures, their modem links
//   Bench.cpp         construction, change notices, handles, the two drivers
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim/BenchFixture.h"
#include "sim/BenchSerial.h"
#include "sim/BenchUsb.h"
#include "sim/BenchWire.h"
#include "sim/SimBench.h"

namespace varnel::sim {

using varnel::SleepWake;

struct Bench::Impl {
    std::mutex mutex;
    std::vector<std::unique_ptr<BoardRt>> boards;  // id = index + 1, never reused
    std::array<PortRt, kPortCount> ports;
    std::vector<int> deviceList;  // board ids at the last FT_CreateDeviceInfoList
    bool listed = false;
    bool createListFails = false;
    // All kMaxFixtures stand, the first fixtureCount in use: a count change
    // moves nothing, so a fixture's live state stays where it is.
    std::array<FixtureRt, kMaxFixtures> fixtures;
    int fixtureCount = 1;
    PeerRt peer;
    std::map<std::uintptr_t, UsbHandle> usbHandles;
    std::map<std::uintptr_t, ComHandle> comHandles;
    std::uintptr_t nextToken = 0x5100;
    std::uint64_t serialCalls = 0;
    bool advancing = false;
    std::string lastProgramError;      // why the last FT_EE_Program on any handle was refused
    std::vector<SleepWake*> sleepers;  // of the blocking calls asleep now
    bool notifyDue = false;
    // The change notice; called without the bench's mutex, under its own
    // (recursive: the window's refresh may cause another notice).
    std::recursive_mutex noticeMutex;
    std::function<void()> onChange;
    // Bus events as a hot-plug monitor gives them: queued here, and a byte
    // on the pipe wakes whoever waits on its read end.
    std::vector<varnel::UsbEvent> events;
    int eventPipe[2] = {-1, -1};
    void PostEvent(bool arrived, const std::string& location);
    std::vector<varnel::UsbEvent> TakeEvents();

    struct UsbDrv;
    struct SerialDrv;

    // The bench's mutex for one entry point; a change notice due goes out
    // once it is released.
    class Lock {
    public:
        explicit Lock(Impl& impl) : m_impl(impl), m_lock(impl.mutex) {}
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        std::unique_lock<std::mutex>& Held() { return m_lock; }

    private:
        Impl& m_impl;
        std::unique_lock<std::mutex> m_lock;
    };

    explicit Impl(int fixtures);
    ~Impl();
    void Notify();  // the bus, a port or a fixture changed: the window is told, sleepers wake
    void WakeSleepers();
    void FireNoticeIfDue(std::unique_lock<std::mutex>& held);  // releases the mutex for the notice
    FT_HANDLE NewToken();

    // ---- time (BenchWire.cpp) ----
    std::vector<Wire*> Wires();
    std::pair<std::int64_t, BoardRt*> NextUnplug();
    void AdvanceTo(std::int64_t t);
    void Advance();
    void Deliver(const WireByte& b);
    bool Echoes(int boardId);
    std::int64_t NextWake(Endpoint e, std::size_t k, std::int64_t limit);
    // Sleeps without the mutex until `until` or until another call may have
    // changed what the caller waits for; the caller then checks again.
    void SleepUnlocked(Lock& lock, std::int64_t until);

    // ---- boards and the D2XX calls (BenchUsb.cpp) ----
    BoardRt* FindBoard(int id);
    BoardRt& BoardAt(int id);
    static Format DeviceFormat(const BoardRt& b);
    static Format FirmwareFormat(const BoardRt& b);
    void SetBoardLine(BoardRt& b, bool dtrLine, bool on, std::int64_t now);
    int Plug(BoardConfig config, const std::string& location);
    void DoUnplug(BoardRt& b, std::int64_t at);
    std::vector<int> Plugged() const;
    std::string DefaultLocation(int id) const;
    BoardRt* PluggedAt(const std::string& location);
    void SetLocation(BoardRt& b, const std::string& location);
    BoardRt* Use(FT_HANDLE h, const char* name, bool transfer, FT_STATUS& status);
    FT_STATUS Done(BoardRt& b, FT_STATUS status);
    FT_STATUS CreateDeviceInfoList(DWORD* n);
    FT_STATUS Open(int index, FT_HANDLE* h);
    FT_STATUS OpenBoard(BoardRt& b, FT_HANDLE* h);
    FT_STATUS GetLocation(int index, std::string* location);
    FT_STATUS OpenByLocation(const std::string& location, FT_HANDLE* h);
    FT_STATUS Close(FT_HANDLE h);
    FT_STATUS Read(Lock& lock, FT_HANDLE h, void* buffer, DWORD toRead, DWORD* got);
    FT_STATUS Write(FT_HANDLE h, const void* buffer, DWORD toWrite, DWORD* done);
    FT_STATUS SetBaudRate(FT_HANDLE h, ULONG baud);
    FT_STATUS SetDataCharacteristics(FT_HANDLE h, UCHAR bits, UCHAR stop, UCHAR parity);
    FT_STATUS SetFlowControl(FT_HANDLE h, USHORT flow, UCHAR, UCHAR);
    FT_STATUS SetTimeouts(FT_HANDLE h, ULONG readMs, ULONG writeMs);
    FT_STATUS SetLine(FT_HANDLE h, bool dtrLine, bool on);
    FT_STATUS GetModemStatus(FT_HANDLE h, ULONG* status);
    FT_STATUS EE_Read(FT_HANDLE h, FT_PROGRAM_DATA* d);
    FT_STATUS EE_Program(FT_HANDLE h, const FT_PROGRAM_DATA* d);
    std::string LastProgramError(FT_HANDLE h);
    FT_STATUS GetDeviceInfo(FT_HANDLE h, FT_DEVICE* type, DWORD* id, char* serial16, char* description64);
    FT_STATUS GetQueueStatus(FT_HANDLE h, DWORD* rxBytes);
    FT_STATUS SetLatencyTimer(FT_HANDLE h, UCHAR ms);
    FT_STATUS GetLatencyTimer(FT_HANDLE h, UCHAR* ms);
    FT_STATUS GetRxLost(FT_HANDLE h, std::uint64_t* lost);
    // ---- port resets and clones (BenchCycle.cpp) ----
    FT_STATUS CyclePort(FT_HANDLE h);
    void ComeBack();  // boards whose port reset is over are on the bus again
    void CloneBeforeWrite(BoardRt& b);
    void CloneAfterWrite(BoardRt& b);

    // ---- COM ports and the serial calls (BenchSerial.cpp) ----
    PortRt* FindPort(int n);
    PortRt& PortAt(int n);
    static Format PortFormat(const PortRt& p);
    void SetPortLine(PortRt& p, bool dtrLine, bool on, std::int64_t now);
    PortRt* UsePort(HANDLE h, const char* name);
    HANDLE PortOpen(const std::string& name);
    void ReleasePort(PortRt& p);
    BOOL PortClose(HANDLE h);
    BOOL PortRead(Lock& lock, HANDLE h, void* buffer, DWORD toRead, DWORD* got);
    BOOL PortWrite(Lock& lock, HANDLE h, const void* buffer, DWORD toWrite, DWORD* written);
    BOOL PortEscape(HANDLE h, DWORD func);
    BOOL PortGetModemStatus(HANDLE h, DWORD* status);
    BOOL PortGetState(HANDLE h, DCB* dcb);
    BOOL PortSetState(HANDLE h, const DCB* dcb);
    BOOL PortGetTimeouts(HANDLE h, COMMTIMEOUTS* t);
    BOOL PortSetTimeouts(HANDLE h, const COMMTIMEOUTS* t);
    BOOL PortSetMask(HANDLE h, DWORD mask);
    BOOL PortPurge(HANDLE h, DWORD flags);
    BOOL PortInputLost(HANDLE h, std::uint64_t* lost);

    // ---- the fixtures (BenchFixture.cpp) ----
    FixtureRt& FixtureAt(int i);
    void SetFixtureCount(int n);
    void PlaceInFixture(int boardId, int comPort, int fixture);
    FixtureRt* FixtureOfBoard(int boardId);
    FixtureRt* FixtureOfPort(int port);
    BoardRt* FixtureBoardRt(const FixtureRt& f);
    PortRt* FixturePortRt(const FixtureRt& f);
    bool FixtureJoins(const FixtureRt& f);
    Endpoint ThroughFixture(FixtureRt& f, bool toDevice, std::uint8_t& v);
    void SendFromDevice(BoardRt& b, std::uint8_t v, std::int64_t now);
    void SendFromPort(PortRt& p, std::uint8_t v, std::int64_t now);
    static bool Follow(const FixtureRt& f, Link link, const Signal& src, std::int64_t now);
    ULONG DeviceModemStatus(const BoardRt& b, std::int64_t now);
    DWORD PortModemStatus(const PortRt& p, std::int64_t now);
};

}  // namespace varnel::sim
