// Internals of the test-only FTDI chip emulator (see usbemu.h), shared by
// its files: the chips and their channels, the bus, the libusb objects, and
// the calls one part makes into another.
//
// Each chip keeps one mutex for all its state; each channel has a UART thread
// that moves bytes between the FIFOs and its pty at line rate and sleeps in
// poll() between bytes that are due. Asynchronous transfers run on a thread
// each and complete in the caller's libusb_handle_events*, as libusb delivers
// them.
//
// The library is preloaded in place of libusb: it exports the libusb-1.0 calls,
// the few libudev calls of a USB monitor (usbemu_udev.cpp) and the usbemu_*
// test API, and usbemu.map keeps everything of usbemu::detail
// (and the templates made for its types) out of its symbols.
#ifndef VARNEL_USBEMU_DETAIL_H
#define VARNEL_USBEMU_DETAIL_H

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "usbemu.h"

namespace usbemu::detail {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
constexpr TimePoint kNever = TimePoint::max();
constexpr int kPacket = 64;
constexpr int kCancelled = -1000;  // internal: a cancelled asynchronous transfer
constexpr auto kReadSlack = std::chrono::milliseconds(10);  // how late the UART may read the pty

struct ChipSpec {
    int type;
    std::uint16_t bcd;
    std::uint16_t pid;
    int channels;
    std::size_t rxFifo;  // serial -> USB
    std::size_t txFifo;  // USB -> serial
    std::uint16_t usbVersion;
    const char* product;  // description of a blank chip
};

const ChipSpec* specOf(int type);

extern bool g_trace;
void trace(const char* fmt, ...);

void plugFromEnvironment();  // USBEMU_CHIPS, with the test API

std::uint16_t checksum64(const std::vector<std::uint16_t>& w);
std::uint16_t factoryWord(int i);
double decodeBaud(int type, std::uint32_t enc);

struct Channel {
    int index = 0;
    int fd = -1;       // pty master: the far end of the wire
    int slaveFd = -1;  // kept open so that the master never sees a hang-up
    int wake = -1;     // eventfd: settings or FIFO changed
    bool stop = false;
    std::thread uart;

    std::uint32_t divisor = 0x4138;  // 9600 at power-on
    double baud = 9600;
    int bits = 8, parity = 0, stopBits = 0, flow = 0;
    bool brk = false;
    int latency = 16;
    bool dtr = false, rts = false;  // as commanded
    // As on the wire: a late or bouncing line follows the command through
    // `switching`, changes due at their times.
    bool wireDtr = false, wireRts = false;
    struct LineChange {
        TimePoint at;
        bool dtr, rts;
    };
    std::deque<LineChange> switching;
    double clockFactor = 1.0;  // the UART's own clock against the rate it was told

    std::deque<std::uint8_t> tx, rx;
    struct WireByte {
        std::uint8_t value;
        bool bad;
        TimePoint at;
    };
    std::deque<WireByte> txWire;  // on the line, written to the pty when complete
    std::deque<WireByte> rxWire;  // read from the pty, in the FIFO when complete
    TimePoint txClock{}, rxClock{}, lastPacket{};
    std::uint8_t lineErrors = 0;  // overrun 0x02, framing 0x08, reported once
    std::uint64_t txBytes = 0, rxBytes = 0, rxOverruns = 0;
    std::uint64_t bitErrors = 0, dataBits = 0, rxSeen = 0;
    TimePoint hupUntil{};
    // Payload room of a bulk IN transfer waiting on this channel: the host
    // controller keeps taking packets into it whenever its thread runs.
    std::size_t inflightRoom = 0;
    // The bulk OUT transfer in progress on this channel: the host controller
    // hands its packets to the FIFO as room appears, without its caller's
    // thread (the UART's thread moves them here).
    const unsigned char* outData = nullptr;
    std::size_t outLength = 0, outOff = 0;

    double frameSeconds() const
    {
        const double stop = stopBits == 0 ? 1 : stopBits == 1 ? 1.5 : 2;
        return (1 + bits + (parity ? 1 : 0) + stop) / std::max(baud * clockFactor, 1.0);
    }
};

struct Chip : std::enable_shared_from_this<Chip> {
    int id = 0;
    const ChipSpec* spec = nullptr;
    std::uint8_t bus = 1;
    std::vector<std::uint8_t> ports;
    std::uint8_t address = 0;
    std::vector<std::uint16_t> eeprom;
    bool plugged = false;
    unsigned generation = 0;

    // What the chip enumerated with.
    std::uint16_t vid = 0, pid = 0, bcd = 0;
    std::uint8_t attributes = 0x80, maxPower = 45;
    std::string strings[3];  // manufacturer, product, serial
    bool hasSerial = false;

    bool kernelDriver[2] = {true, true};
    libusb_device_handle* claimedBy[2] = {nullptr, nullptr};

    long unplugAfterBytes = -1, unplugAfterControl = -1;
    bool stallIn = false, stallOut = false, timeoutIn = false, timeoutOut = false;
    bool ignoreWrites = false, held = false, noAccess = false;
    int noAccessOpens = 0;  // opens still to fail LIBUSB_ERROR_ACCESS

    // A bad board (usbemu_fault's bad-board switches).
    std::uint64_t bitErrorPpb = 0;
    std::mt19937_64 bitRng;
    bool seeded = false;
    std::int64_t bitsToError = -1;  // data bits until the next flip; -1: not drawn yet
    int lateMs = 0, bounces = 0;
    long overrunEvery = 0;
    bool cloneForgets = false, cloneCache = false;
    bool ignoreParity = false;  // USBEMU_IGNORE_PARITY
    std::vector<std::uint16_t> forgetImage;      // what a clone-forgets chip returns to
    std::map<int, std::uint16_t> eepromCache;    // a clone-cache chip's written words

    // A hub (class 9, no UART): its identity and number of ports.
    bool hub = false;
    int hubPorts = 0;
    std::uint16_t hubVid = 0, hubPid = 0;
    std::string hubSerial;
    unsigned cut = 0;

    int enumerations = 0, deviceResets = 0, eepromWrites = 0;

    std::mutex m;
    std::condition_variable cv;  // host side waits: FIFO room, full packet, unplug, cancel
    Channel ch[2];
};

extern std::mutex g_mutex;  // the bus: chips, addresses; taken before a chip's mutex
extern std::map<int, std::shared_ptr<Chip>>& g_chips;
extern int g_nextId;
extern int g_nextAddress[256];

// EEPROM -> descriptors
void enumerateLocked(Chip& c);
std::vector<std::uint8_t> deviceDescriptor(const Chip& c);
std::vector<std::uint8_t> configDescriptor(const Chip& c);
std::vector<std::uint8_t> stringDescriptor(const Chip& c, int index);

// The UART
void applyOutputs(Chip& c, Channel& ch);
void readInputs(const Chip& c, const Channel& ch, bool& cts, bool& dsr);
std::uint8_t modemByte(const Chip& c, const Channel& ch);
std::uint8_t lineByte(const Channel& ch);
void wake(const Channel& ch);
// A DTR/RTS command: on the wire at once, or late and bouncing on a bad board.
void commandOutputsLocked(Chip& c, Channel& ch);
// Data bits crossing the UART, some flipped on a board with bit errors.
std::uint8_t crossLocked(Chip& c, Channel& ch, std::uint8_t v);
// A port reset or replug: a clone's EEPROM forgets or its cache empties.
void cloneResetLocked(Chip& c);
void uartLoop(Chip* c, Channel* ch);
void powerOnLocked(Chip& c, Channel& ch);
// Both tell the bus's listeners (usbemu_bus.cpp) that the chip came or went.
void unplugLocked(Chip& c);
void plugLocked(Chip& c);
std::shared_ptr<Chip> findChip(int id);
void destroy(const std::shared_ptr<Chip>& c);

}  // namespace usbemu::detail

namespace usbemu::detail {

constexpr int kHubType = 100;  // the ChipSpec of a hub

// A device came or went, as the bus's listeners hear it.
struct BusEvent {
    bool arrived = false;
    std::string location;  // "1-1.4"; a root hub "1-0"
    std::shared_ptr<Chip> chip;  // null: nothing sits there (an injected event)
    unsigned generation = 0;
    std::uint8_t bus = 0, address = 0;
    std::vector<std::uint8_t> ports;
    std::vector<std::uint8_t> device, config;
    int interfaces = 0;
};

std::string locationOf(std::uint8_t bus, const std::vector<std::uint8_t>& ports);
BusEvent eventOfLocked(Chip& c, bool arrived);
void publish(const BusEvent& e);      // to every context with hot-plug callbacks and every udev monitor
void publishUdev(const BusEvent& e);  // usbemu_udev.cpp

extern std::atomic<int> g_refuseWatch;  // usbemu_refuse_watch's mask

struct HotplugCallback {
    int handle = 0;
    int events = 0, vid = -1, pid = -1, cls = -1;
    libusb_hotplug_callback_fn fn = nullptr;
    void* user = nullptr;
};

}  // namespace usbemu::detail

// A context's events are waiting while its eventfd (libusb_get_pollfds) is readable.
struct libusb_context {
    libusb_context();
    ~libusb_context();
    std::mutex m;
    std::condition_variable cv;
    std::deque<libusb_transfer*> done;  // completed, callbacks not yet run
    int eventFd = -1;
    std::deque<usbemu::detail::BusEvent> hotplug;  // not yet delivered
    std::vector<usbemu::detail::HotplugCallback> callbacks;
    int nextHandle = 1;
    void signalLocked();  // with m: something waits for libusb_handle_events*
};

namespace usbemu::detail {
void deliverHotplug(libusb_context* ctx, const std::deque<BusEvent>& events);  // in the caller's handle_events
}

struct libusb_device {
    std::atomic<int> refs{1};
    libusb_context* ctx = nullptr;
    std::shared_ptr<usbemu::detail::Chip> chip;
    unsigned generation = 0;
    std::uint8_t bus = 0, address = 0;
    std::vector<std::uint8_t> ports;
    std::vector<std::uint8_t> device;  // descriptors as enumerated
    std::vector<std::uint8_t> config;
};

struct libusb_device_handle {
    libusb_device* dev = nullptr;
    std::shared_ptr<usbemu::detail::Chip> chip;
    unsigned generation = 0;
    bool autoDetach = false;
    bool autoDetached[2] = {false, false};
};

namespace usbemu::detail {

// The host side: libusb objects, control and bulk requests
extern std::mutex g_defaultMutex;
extern libusb_context* g_default;
extern int g_defaultRefs;
libusb_context* contextOf(libusb_context* ctx);
bool liveLocked(const libusb_device_handle* h);
bool feedTxLocked(Chip& c, Channel& ch);
int doBulk(libusb_device_handle* h, unsigned char ep, unsigned char* data, int length, int* actual,
           unsigned timeoutMs, const std::atomic<bool>* cancel);
int doControl(libusb_device_handle* h, std::uint8_t type, std::uint8_t req, std::uint16_t value, std::uint16_t index,
              unsigned char* data, std::uint16_t length);

}  // namespace usbemu::detail

#endif
