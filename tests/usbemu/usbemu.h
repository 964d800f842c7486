// Test-only FTDI chip emulator at the libusb boundary.
//
// libvarnel-usbemu.so defines the libusb-1.0 calls that libftdi1 and the
// station's real D2XX driver make. Preloaded (LD_PRELOAD, behind the
// sanitizer runtime and libvarnel-ptyshim.so), it takes the place of libusb:
// the bus holds only the chips a test plugs in through the calls below,
// never a real device. Tests reach these calls through dlsym (usbemu_load),
// so that a test program builds and lists its tests without the emulator.
//
// Each chip answers as the silicon does: descriptors from its EEPROM image
// (blank or bad checksum: the chip's defaults), the vendor requests libftdi
// sends, bulk IN packets of 64 bytes led by the modem and line status bytes
// and sent when a packet is full or the latency timer expires, bulk OUT into a
// transmit FIFO drained at the decoded baud rate, a receive FIFO of the chip's
// size that overruns when nobody reads. A channel's UART is the master end of
// a pty pair: TXD is written to it, RXD read from it, both at line rate, and
// with the pty shim preloaded the chip's DTR/RTS are the far end's DSR/CTS and
// the far end's DTR/RTS the chip's DSR/CTS (the fixture's null-modem wiring).
// The slave end is the COM port. A byte whose COM side runs at another speed,
// data width or parity than the chip arrives corrupted, with a framing error.
//
// Chip facts kept here: bcdDevice AM 0x200 (BM 0x200 too when it has no
// serial number), BM 0x400, FT2232C 0x500, FT232R 0x600; blank identity
// 0403:6001 (FT2232C 0403:6010). Receive FIFO AM 128, BM 384, FT2232C 384 per
// channel, FT232R 256 bytes; transmit FIFO 128 on all four. EEPROM: 93C46/56/66 (64/128/256 words, addresses wrap) on AM,
// BM and FT2232C; FT232R internal 128 words, the 64 above the user area
// factory-written and write-protected. On the FT2232C, wIndex's low byte of a
// UART request names the channel (2 = B, anything else A).
//
// The bus: hubs (class 9, with their string descriptors and hub descriptor)
// sit on a port chain and chips below them on chains that start with the
// hub's. Every plug, unplug, replug, re-enumeration and hub move is heard as
// libusb's hot-plug (libusb_hotplug_register_callback, delivered from the
// context's libusb_handle_events*; the context's one pollable fd, from
// libusb_get_pollfds, is readable while events or completed transfers wait)
// and as a udev monitor: the library also defines the libudev calls
// udev_new/ref/unref, udev_monitor_new_from_netlink/ref/unref,
// udev_monitor_filter_add_match_subsystem_devtype, udev_monitor_enable_receiving,
// udev_monitor_get_fd, udev_monitor_receive_device and udev_device_get_action/
// sysname/devtype/subsystem/ref/unref. A monitor hears "add" and "remove" of
// subsystem "usb": devtype "usb_device" named by the location ("1-1.4"), and
// one "usb_interface" ("1-1.4:1.0") per interface; events from enable_receiving
// on, as the kernel sends them. Objects the emulator did not make are passed
// to the real libudev; its own never are.
#ifndef VARNEL_USBEMU_H
#define VARNEL_USBEMU_H

#include <dlfcn.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum usbemu_chip_type { USBEMU_FT232AM = 1, USBEMU_FT232BM, USBEMU_FT2232C, USBEMU_FT232R };

struct usbemu_chip {
    int type;                  // enum usbemu_chip_type
    uint8_t bus;               // 0: bus 1
    uint8_t ports[7];          // port path from the root hub
    int port_count;            // 0: one port, the chip's id
    int eeprom_words;          // size of the part: 64, 128, 256 (0: 64; FT232R always 128)
    const uint16_t* eeprom;    // initial words, null: blank (all 0xFFFF); FT232R factory words are
    int eeprom_count;          //   made up when the image has only 64
    int uart_fd[2];            // per channel: master end of a pty pair (duplicated), -1: not wired
};

// Everything a test may check about a chip.
struct usbemu_state {
    int plugged;
    uint8_t bus, address;
    uint16_t vid, pid, bcd;    // as enumerated
    int enumerations;          // plugs and re-enumerations after a reset that changed descriptors
    int device_resets;         // libusb_reset_device calls
    int eeprom_writes;         // write requests answered (also those ignored by the fault)
    int kernel_driver[2];      // per interface: the kernel's serial driver bound
    int claimed[2];            // per interface: claimed through libusb (by this process)
    struct {
        double baud;           // the rate the chip runs at, decoded from the divisor
        uint32_t divisor;      // the 17-bit encoded divisor as received
        int data_bits, parity, stop_bits;  // parity 0 none 1 odd 2 even 3 mark 4 space; stop 0: 1, 1: 1.5, 2: 2
        int flow;              // 0, 0x100 RTS/CTS, 0x200 DTR/DSR, 0x400 XON/XOFF
        int latency_ms;
        int dtr, rts;          // the chip's outputs
        int cts, dsr;          // the chip's inputs as it sees them now
        uint64_t tx_bytes;     // bytes sent on TXD
        uint64_t rx_bytes;     // bytes received on RXD (lost ones included)
        uint64_t rx_overruns;  // bytes lost because the receive FIFO was full
        int rx_fifo;           // bytes waiting in the receive FIFO now
        uint64_t bit_errors;   // data bits flipped by USBEMU_BIT_ERRORS, both ways
        uint64_t bits_crossed; // data bits that crossed the UART, both ways
    } channel[2];
};

enum usbemu_fault {
    USBEMU_UNPLUG_AFTER_BYTES = 1,  // arg: bulk payload bytes (either way) still moved; then unplugged,
                                    //   in the middle of that transfer; -1: off
    USBEMU_UNPLUG_AFTER_CONTROL,    // arg: control transfers still answered; then unplugged; -1: off
    USBEMU_STALL_IN,                // arg 1: bulk IN endpoints answer STALL (LIBUSB_ERROR_PIPE)
    USBEMU_STALL_OUT,               // arg 1: bulk OUT endpoints answer STALL
    USBEMU_TIMEOUT_IN,              // arg 1: bulk IN endpoints NAK: transfers time out with nothing
    USBEMU_TIMEOUT_OUT,             // arg 1: bulk OUT endpoints NAK
    USBEMU_IGNORE_EEPROM_WRITES,    // arg 1: write and erase answer OK and change nothing
    USBEMU_HELD,                    // arg 1: another program holds the interfaces: claims fail BUSY
    USBEMU_NO_ACCESS,               // arg 1: libusb_open fails LIBUSB_ERROR_ACCESS
    USBEMU_CUT_LINES,               // arg: mask of usbemu_line cut between chip and pty (both channels)
    USBEMU_NO_ACCESS_OPENS,         // arg: the next arg libusb_open calls fail LIBUSB_ERROR_ACCESS (udev
                                    //   has not yet given the node its permissions), then they succeed
    // Bad boards. Faults of the line act on every channel of the chip.
    USBEMU_BIT_ERRORS,              // arg: bit errors per 10^9 data bits, both ways across the UART; 0: off
    USBEMU_BIT_ERROR_SEED,          // arg: seed of the bit errors' draw (default: the chip's id)
    USBEMU_BAUD_SKEW,               // arg: the UART's clock off by arg/100 %: it runs at the decoded rate
                                    //   times (1 + arg/10000); past 4 % the COM side sees framing errors
    USBEMU_LATE_LINES,              // arg: ms from a DTR/RTS command until the line switches; 0: at once
    USBEMU_BOUNCE_LINES,            // arg: times DTR/RTS flip back and forth (1 ms apart) before settling
    USBEMU_RX_OVERRUN,              // arg n > 0: every n-th byte off the wire is lost to an overrun of the
                                    //   receive FIFO (OE in the line status); 0: off
    USBEMU_CLONE_FORGETS,           // arg 1: EEPROM writes take and read back, and a port reset or replug
                                    //   brings back the words the chip had when the fault was set
    USBEMU_CLONE_CACHE,             // arg 1: EEPROM writes go to a cache reads are answered from; the
                                    //   part never changes; a port reset or replug empties the cache
    USBEMU_IGNORE_PARITY,           // arg 1: a clone whose UART frames without parity whatever it is set to
};

// A hub to plug: usbemu_plug_hub.
struct usbemu_hub {
    uint16_t vid, pid;
    const char* serial;        // null or empty: no serial number string
    int port_total;            // its downstream ports
    uint8_t bus;               // 0: bus 1
    uint8_t ports[7];          // its own port chain; port_count 0: the bus's root hub ("1-0")
    int port_count;
};

// What usbemu_refuse_watch may refuse, to try a program's fall-backs.
enum usbemu_watch {
    USBEMU_REFUSE_UDEV = 1,     // udev_monitor_new_from_netlink fails
    USBEMU_REFUSE_HOTPLUG = 2,  // no LIBUSB_CAP_HAS_HOTPLUG; registering fails NOT_SUPPORTED
};

// Wires of the fixture, named from the chip's side.
enum usbemu_line {
    USBEMU_TXD = 1,  // chip TXD -> COM RXD
    USBEMU_RXD = 2,  // COM TXD -> chip RXD
    USBEMU_DTR = 4,  // chip DTR -> COM DSR
    USBEMU_RTS = 8,  // chip RTS -> COM CTS
    USBEMU_CTS = 16, // COM RTS -> chip CTS
    USBEMU_DSR = 32, // COM DTR -> chip DSR
};

// The calls, by their exported names (usbemu_<name>). Return values: >= 0 on
// success, negative errno values on failure (-ENOENT: no such chip).
struct usbemu_api {
    int (*active)(void);                                  // 1 when the emulator is in place
    int (*plug)(const struct usbemu_chip* chip);          // plugs a new chip in; returns its id (>= 1)
    int (*unplug)(int id);                                // pulls it out; transfers fail NO_DEVICE from then on
    int (*replug)(int id);                                // plugs it in again (new address, power-on state)
    int (*remove)(int id);                                // unplugs and forgets it
    void (*remove_all)(void);                             // every chip, every fault
    int (*fault)(int id, int fault, long arg);            // switches a fault (usbemu_fault)
    int (*state)(int id, struct usbemu_state* state);
    int (*eeprom_read)(int id, uint16_t* words, int max);  // returns the part's size in words
    int (*eeprom_write)(int id, const uint16_t* words, int count);  // sets words from 0, no USB traffic
    // A valid image the chip enumerates with: VID:PID, the three strings
    // (null: none; the serial number enables the serial descriptor), checksum.
    // words: at least 64 (128 for FT232R, whose factory words it makes up).
    int (*make_image)(int type, uint16_t vid, uint16_t pid, const char* manufacturer, const char* product,
                      const char* serial, uint16_t* words, int max);
    int (*plug_hub)(const struct usbemu_hub* hub);        // returns its id, as a chip's (state, unplug, remove)
    // Takes the hub and everything below it off the bus, deepest first, and
    // plugs them again under the new chain, the hub first: new addresses,
    // new locations, a departure and an arrival heard for each.
    int (*move_hub)(int id, uint8_t bus, const uint8_t* ports, int port_count);
    // Storms: unplugs (arrive 0) or replugs (arrive 1) all the chips at once,
    // no listing seeing a part of it; returns how many changed.
    int (*burst)(const int* ids, int count, int arrive);
    // An event with nothing behind it: an arrival or departure at a location
    // heard by the udev monitors, and by hot-plug callbacks when a device
    // sits there (a doubled arrival); the bus itself does not change.
    int (*bus_event)(int arrived, uint8_t bus, const uint8_t* ports, int port_count);
    void (*refuse_watch)(int mask);                       // usbemu_watch bits; 0: all work again
};

// Resolves the calls in the running process; 0 when the emulator is not preloaded.
static inline int usbemu_load(struct usbemu_api* api)
{
#define USBEMU_SYM(name) *(void**)(&api->name) = dlsym(RTLD_DEFAULT, "usbemu_" #name)
    USBEMU_SYM(active);
    USBEMU_SYM(plug);
    USBEMU_SYM(unplug);
    USBEMU_SYM(replug);
    USBEMU_SYM(remove);
    USBEMU_SYM(remove_all);
    USBEMU_SYM(fault);
    USBEMU_SYM(state);
    USBEMU_SYM(eeprom_read);
    USBEMU_SYM(eeprom_write);
    USBEMU_SYM(make_image);
    USBEMU_SYM(plug_hub);
    USBEMU_SYM(move_hub);
    USBEMU_SYM(burst);
    USBEMU_SYM(bus_event);
    USBEMU_SYM(refuse_watch);
#undef USBEMU_SYM
    return api->active && api->plug && api->make_image && api->plug_hub && api->move_hub && api->burst &&
           api->bus_event && api->refuse_watch && api->active();
}

#ifdef __cplusplus
}
#endif

#endif
