// The simulated bench: a USB bus of FTDI boards, COM ports COM1..COM16, up
// to eight test fixtures that each wire one board to one port, a peer on a
// port for the bridge, and fault switches. Its two drivers plug into the
// D2XX and serial seams; all timing runs on the clock seam (real or virtual).
//
// How it behaves where the platforms leave room:
// - A byte takes (start + data + parity + stop) bit times at the sender's rate
//   (10 for 8N1); a receiver set to another rate or format gets a different
//   byte for each byte sent.
// - FT_Write takes all bytes at once (or, with a write cap, that many); they
//   then leave at the line rate.
//   WriteFile with a write time-out returns when its bytes are on the wire, or
//   at its time-out with those that made it. Without one (both write fields
//   0) it puts what fits into the port's transmit queue (PortState::txQueue
//   bytes, as the kernel's tty buffer) and returns at once; the queue drains
//   at the line rate.
// - A board's latency timer belongs to the chip: 16 ms when plugged, kept
//   from one open to the next.
// - A read that may wait for ever (FT_Read time-out 0, all-zero COMMTIMEOUTS)
//   returns what is there once nothing more can arrive, instead of hanging.
// - A closed or unknown handle fails (FT_INVALID_HANDLE / FALSE). A handle of
//   an unplugged board fails every later call: FT_IO_ERROR for FT_Read and
//   FT_Write, FT_DEVICE_NOT_FOUND for the rest; FT_Close still releases it.
// - Opening a COM port raises DTR and RTS as its DCB says; closing lowers
//   them. Ports keep their DCB and time-outs from one open to the next.
// - A board's serial side goes to its fixture's port when it sits in a
//   fixture, else to its firmware if it has one (echo and/or sink). A port
//   with the peer on it sends to the peer, not to its fixture. Fixtures are
//   independent: bytes, lines and faults of one never reach another.
// - Firmware that sends (FirmwareSend) puts its bytes back to back on the
//   board's serial line at the firmware's rate; a device that is not open
//   loses them.
// - Every board sits at a USB location ("1-<id + 1>" unless plugged or
//   moved elsewhere), where opening by location finds it whatever the
//   list's order.
// - Calls may come from several threads at once (see Bench). A read waiting
//   for bytes sent later from another thread gets them when they arrive; a
//   handle closed under a waiting read makes it fail with FT_INVALID_HANDLE.
//   A read that may wait for ever still returns once nothing more is on its
//   way, even if another thread might send later.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/Texts.h"
#include "platform/d2xx.h"
#include "platform/serialport.h"

namespace varnel::sim {

// EEPROM contents of a board, the texts held beside the record.
//
// A board whose chip has a known EEPROM layout (AM, BM, FT2232C, FT232R) holds
// an image made by the real driver's codec: it reads back what the chip
// stores (the manufacturer ID as the serial number without its last six
// characters, fields of other chips as zero, power in 2 mA steps), and
// FT_EE_Program refuses with FT_INVALID_PARAMETER, changing nothing, what the
// chip cannot hold (texts beyond its string space, values out of range, a
// VID or PID of 0), giving the codec's reason as LastProgramError.
// Other chips read back every field exactly as programmed.
using EepromContents = varnel::EepromContents;

struct BoardConfig {
    FT_DEVICE chipType = FT_DEVICE_232R;  // 0, 1, 2, 4, 5 or any unknown code
    std::string model = "RX-40";          // shown in the bench window only
    // Programmed into the chip at plug time; contents the chip cannot hold
    // leave its EEPROM blank (reads fail with FT_EEPROM_NOT_PROGRAMMED).
    // Board() shows what a read of the chip gives.
    EepromContents eeprom = EepromContents::DefaultProfile();
    bool echoFirmware = false;  // the board's serial side echoes what it receives
    // The board's serial side records what it receives, with arrival times
    // (FirmwareReceived); with echoFirmware as well it records and echoes.
    bool sinkFirmware = false;
    // Line rate of the firmware (echo, sink and FirmwareSend); 0: it follows
    // whatever rate the device is set to.
    DWORD firmwareBaud = 0;
};

// Switches of one board. A failing EEPROM read gives FT_EEPROM_READ_FAILED, a
// failing program FT_EEPROM_WRITE_FAILED, a failing device info FT_OTHER_ERROR;
// a board held elsewhere makes FT_Open give FT_DEVICE_NOT_OPENED.
struct BoardFaults {
    bool heldElsewhere = false;  // another program has it open: FT_Open fails
    bool eeReadFails = false;
    bool eeProgramFails = false;
    bool getDeviceInfoFails = false;
    int unplugAfterOps = -1;        // unplugged after this many further D2XX calls on its handle (-1: never)
    std::int64_t unplugAtMs = -1;   // unplugged at this bench time in ms (-1: never)
    DWORD writeCap = 0;             // FT_Write takes at most this many bytes a call (0: all)
    // Clones. Both acknowledge an EEPROM write and read it back right until
    // a port reset (FT_CyclePort); then the chip shows what it had before.
    bool cloneForgets = false;      // the write reaches the part, which reverts at power-up
    bool cloneCache = false;        // the write only reaches a cache; the part never changes
    // The board's UART runs this many percent off the rate it is set to (a
    // crystal off its value): its bytes take longer or shorter on the wire,
    // and receivers more than about 3 % apart see framing errors.
    double baudSkewPercent = 0;
    // The board's receive FIFO overruns when more than this many bytes
    // arrive back to back: from then on every 64th byte is lost and counted
    // as a board-side overrun (-1: never).
    int fifoOverrunAfter = -1;
    // A clone whose UART frames without parity whatever it is set to.
    bool parityIgnored = false;
};

// Time a board is off the bus after a port reset before it is back at its place.
constexpr int kPortCycleMs = 400;

// The four modem links of the fixture.
enum class Link { DeviceDtrToPortDsr = 0, DeviceRtsToPortCts = 1, PortRtsToDeviceCts = 2, PortDtrToDeviceDsr = 3 };

enum class LinkFault {
    None,
    StuckActive,  // the destination always reads active
    Open,         // the destination always reads inactive
    Slow,         // follows the source only after 80 ms
    Late,         // follows after 40 ms: still inside the test's 50 ms settle
    Bouncing,     // follows in 5 ms, then flips back for 2 ms of every 4 for 16 ms: settled by 21 ms
};

struct FixtureFaults {
    std::array<LinkFault, 4> links{LinkFault::None, LinkFault::None, LinkFault::None, LinkFault::None};
    bool portToDeviceMissing = false;  // COM transmit → device receive cut
    bool deviceToPortMissing = false;  // device transmit → COM receive cut
    int changeByteAt = -1;             // this byte (counted per transfer direction from the fixture's
                                       // placement) arrives changed (-1: none)
    int dropAfterBytes = -1;           // each direction delivers only this many bytes (-1: all)
    // Each bit crossing the fixture either way flips with this probability,
    // drawn from a generator seeded with bitErrorSeed at placement.
    double bitErrorRate = 0;
    std::uint64_t bitErrorSeed = 1;
};

constexpr int kMaxFixtures = 8;  // fixtures a bench may have (one per station slot)

// Settle time of a fixture line that follows normally (shorter than 50 ms).
constexpr int kLineSettleMs = 5;
constexpr int kSlowLineSettleMs = 80;
constexpr int kLateLineSettleMs = 40;
constexpr int kBounceMs = 16;  // how long a bouncing line chatters after it follows
constexpr int kBouncePeriodMs = 4;
constexpr std::size_t kDeviceRxBuffer = 64 * 1024;  // driver-side buffer of a board
constexpr std::size_t kPortRxBuffer = 4 * 1024;     // kernel buffer of a COM port
constexpr std::size_t kPortTxQueue = 4 * 1024;      // transmit queue of a COM port, unless set otherwise

// What the bench records per board, for tests and the bench window.
struct BoardState {
    int id = 0;
    BoardConfig config;
    std::string location;  // where it sits now
    BoardFaults faults;
    bool plugged = true;
    bool open = false;
    bool dtr = false;  // device outputs
    bool rts = false;
    ULONG baud = 9600;
    UCHAR wordLength = 8, stopBits = 0, parity = 0;
    USHORT flowControl = 0;
    ULONG readTimeoutMs = 0, writeTimeoutMs = 0;
    UCHAR latencyMs = 16;             // latency timer
    std::uint64_t rxLost = 0;         // bytes lost at the full 64 KiB receive buffer
    // What the chip's status bytes report: overruns of its FIFO, bytes its
    // UART could not frame (since it was plugged).
    varnel::BoardLineErrors lineErrors;
    std::vector<std::string> calls;   // D2XX calls on its handles, by name ("FT_ClrDtr", "FT_Close", ...)
};

struct PortState {
    int number = 0;  // 1..16
    bool exists = true;
    bool heldElsewhere = false;
    bool refusesState = false;  // SetCommState fails (driver refuses the line settings)
    bool open = false;
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
    bool dtr = false;  // port outputs
    bool rts = false;
    std::uint64_t rxLost = 0;  // bytes lost at the full 4 KiB receive buffer
    // Its driver's counters: bytes in and out, framing errors, bytes lost at
    // the full buffer (bufferOverrun). Modem-line changes are not counted.
    varnel::PortCounters counters;
    std::size_t txQueue = kPortTxQueue;  // bytes its transmit queue holds
    std::vector<std::string> calls;  // serial calls on its handles, by name ("SetCommMask", ...)
    DWORD commMask = 0;              // last SetCommMask
};

// Safe to use from several threads: the drivers' calls and every function
// here hold the bench's one mutex. The functions that hand out references
// (Board, Port, Faults, Fixture, CreateDeviceInfoListFails) give the live
// state itself, for a thread that has the bench to itself (setting up, a
// test's own checks); while other threads call, read through the snapshots
// and change through the Edit and Set functions instead.
class Bench {
public:
    // A bench of 1..kMaxFixtures fixtures, all empty; std::out_of_range otherwise.
    explicit Bench(int fixtures = 1);
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // Installs the bench's drivers into the D2XX and serial seams.
    void Install();
    std::shared_ptr<varnel::D2xxDriver> UsbDriver();
    std::shared_ptr<varnel::SerialDriver> SerialDriver();

    // Bus. Indexes follow plug order among plugged boards at the last FT_CreateDeviceInfoList.
    // Board() and Port() first bring the bench up to the clock's present (bytes
    // that have arrived by now are in the buffers, timed unplugs have happened).
    int Plug(BoardConfig config = {});  // returns the board id
    // A board plugged at a USB location ("1-1.4") instead of "1-<id + 1>";
    // std::invalid_argument when another plugged board sits there.
    int Plug(BoardConfig config, const std::string& location);
    void Unplug(int boardId);
    const BoardState& Board(int boardId) const;
    BoardState BoardSnapshot(int boardId) const;  // a copy taken under the mutex
    BoardFaults& Faults(int boardId);
    void EditFaults(int boardId, const std::function<void(BoardFaults&)>& edit);  // under the mutex
    // Moves a board to another socket; std::invalid_argument when another
    // plugged board sits there.
    void SetLocation(int boardId, const std::string& location);
    // A bus event with nothing behind it, as monitors give them: a doubled
    // arrival, a removal without an arrival. Plugs, unplugs and moves post
    // their own.
    void PostUsbEvent(bool arrived, const std::string& location);
    std::vector<int> PluggedBoards() const;
    std::vector<int> AllBoards() const;  // every board plugged so far, unplugged ones included
    bool& CreateDeviceInfoListFails();
    void SetCreateDeviceInfoListFails(bool fails);
    bool CreateDeviceInfoListFailing() const;

    // Fixtures, by index 0..FixtureCount() - 1; any other index throws
    // std::out_of_range. Each joins its own board and port through its own
    // four links and faults. Placing boardId -1 empties the fixture; a board
    // or port placed leaves any other fixture it was in.
    int FixtureCount() const;
    // For setting up, before slot threads or the window use the fixtures:
    // fixtures dropped by a smaller count are emptied, their faults cleared;
    // std::out_of_range outside 1..kMaxFixtures.
    void SetFixtureCount(int fixtures);
    void PlaceInFixture(int boardId, int comPort, int fixture = 0);
    int FixtureBoard(int fixture = 0) const;
    int FixturePort(int fixture = 0) const;
    FixtureFaults& Fixture(int fixture = 0);
    FixtureFaults FixtureSnapshot(int fixture = 0) const;
    void EditFixture(int fixture, const std::function<void(FixtureFaults&)>& edit);  // under the mutex

    // COM ports.
    const PortState& Port(int number) const;
    PortState PortSnapshot(int number) const;
    void SetPortExists(int number, bool exists);
    void SetPortHeldElsewhere(int number, bool held);
    void SetPortRefusesState(int number, bool refuses);
    void SetPortTxQueue(int number, std::size_t bytes);
    // Total number of serial-driver calls made so far (any handle).
    std::uint64_t SerialCallCount() const;

    // Bytes waiting in a board's driver buffer / a port's kernel buffer now.
    std::size_t BoardRxQueued(int boardId) const;
    std::size_t PortRxQueued(int number) const;

    // Peer equipment on a COM port (a port not in the fixture): it sends at its
    // line rate and records what it receives.
    void AttachPeer(int comPort, DWORD baud = 115200);
    void PeerSend(const std::vector<std::uint8_t>& bytes);  // queued behind what it is still sending
    // As PeerSend, but byte i leaves no earlier than start + i / bytesPerSecond,
    // where start is the bench time startMs (ms, fractions kept; -1: now).
    void PeerSendPaced(const std::vector<std::uint8_t>& bytes, double bytesPerSecond, double startMs = -1);
    int PeerPort() const;  // 0: no peer attached
    void DetachPeer();
    std::vector<std::uint8_t> PeerReceived() const;
    // Bench time (ms) at which each received byte arrived, in order.
    std::vector<std::int64_t> PeerReceiveTimesMs() const;
    // Bench time (ms) at which each byte the peer sent left it.
    std::vector<std::int64_t> PeerSendTimesMs() const;

    // Board firmware as the far end of the bridge. FirmwareSend queues bytes
    // out of the board's serial side into the device, back to back at the
    // firmware's line rate, behind what it is still sending.
    void FirmwareSend(int boardId, const std::vector<std::uint8_t>& bytes);
    // What a sink firmware received, and the bench time (ms) each byte arrived.
    std::vector<std::uint8_t> FirmwareReceived(int boardId) const;
    std::vector<std::int64_t> FirmwareReceiveTimesMs(int boardId) const;
    // Bench time (ms) at which each byte FirmwareSend queued leaves the firmware.
    std::vector<std::int64_t> FirmwareSendTimesMs(int boardId) const;

    // Bench time in ms on the installed clock's monotonic base.
    std::int64_t NowMs() const;

    // Called whenever the bus, a port or a fixture changes (for the bench
    // window), on the thread of the call that changed it, after the bench's
    // mutex is released. Once SetOnChange returns, the previous receiver is
    // not running and will not be called again.
    void SetOnChange(std::function<void()> onChange);

private:
    struct Impl;
    std::shared_ptr<Impl> m;  // shared with the drivers, which may outlive the bench
};

// The bench of a station with `count` fixture slots: slot k (0-based) gets a
// good board plugged as by Plug() (an FT232R as the default profile programs
// it, at "1-<id + 1>") in fixture k on COM<k + 1>. The bench grows to `count`
// fixtures when it has fewer. Returns the boards' ids by slot;
// std::out_of_range unless 1 <= count <= kMaxFixtures. With one slot this is
// the bench that --simulate starts with.
std::vector<int> SeatSlots(Bench& bench, int count);

}  // namespace varnel::sim
