#include "real/FtdiD2xxDevice.h"

#include <libusb.h>

#include <algorithm>
#include <optional>

namespace varnel::real {

namespace {

constexpr unsigned kControlTimeoutMs = 1000;  // never 0: libusb takes 0 as "wait forever"
constexpr unsigned kDrainTimeoutMs = 100;     // the chip answers every latency period anyway
constexpr unsigned kWriteTransferMs = 100;    // the writer looks at its stop flag at least this often
constexpr unsigned short kTransmitterEmpty = 0x4000;  // TEMT in the line status byte
constexpr std::size_t kDrainTransfer = 4096;

// The FT2232C's baud-rate divisor as the chip decodes it: 3 MHz over an
// integer part (14 bits) plus eighths, whose sub-integer code the chip takes
// from bits 14-16 (code 1 = 1/2, 2 = 1/4, 3 = 1/8, 4 = 3/8, 5 = 5/8, 6 = 3/4,
// 7 = 7/8); 0 and 1 stand for 3 and 2 MHz. Nothing when the rate is out of reach.
std::optional<std::uint32_t> Ft2232cDivisor(ULONG baud)
{
    static const std::uint32_t kCode[8] = {0, 3, 2, 4, 1, 5, 6, 7};  // by eighths
    if (baud == 0 || baud > 3030000)
        return std::nullopt;
    const std::uint64_t eighths = (24000000ull + baud / 2) / baud;
    if (eighths <= 8)
        return 0;
    if (eighths <= 12)
        return 1;
    if (eighths >> 3 > 0x3FFF)
        return std::nullopt;
    return static_cast<std::uint32_t>((eighths >> 3) | (kCode[eighths & 7] << 14));
}

}  // namespace

FtdiD2xxDriver::Device::~Device()
{
    stop = true;
    tx.Fail();
    if (writer.joinable())
        writer.join();
    if (drain.joinable())
        drain.join();
    if (ftdi) {
        ftdi_usb_close(ftdi);  // releases the interface; libusb gives it back to the kernel's driver
        ftdi_free(ftdi);
    }
}

void FtdiD2xxDriver::Device::drainLoop()
{
    const std::size_t packet = ftdi->max_packet_size > 2 ? ftdi->max_packet_size : 64;
    std::vector<std::uint8_t> buf(kDrainTransfer);
    while (!stop) {
        // Ask for no more than the queue can take, in whole packets.
        const std::size_t ask = std::min(buf.size(), queue.Room() / packet * packet);
        if (ask == 0) {
            queue.WaitForRoom(packet, static_cast<int>(kDrainTimeoutMs));
            continue;
        }
        int transferred = 0;
        const int rc = libusb_bulk_transfer(ftdi->usb_dev, static_cast<unsigned char>(ftdi->out_ep), buf.data(),
                                            static_cast<int>(ask), &transferred, kDrainTimeoutMs);
        if (transferred > 0)
            queue.PutPackets(buf.data(), static_cast<std::size_t>(transferred), packet);
        if (rc == 0 || rc == LIBUSB_ERROR_TIMEOUT || rc == LIBUSB_ERROR_INTERRUPTED ||
            rc == LIBUSB_ERROR_OVERFLOW)
            continue;
        lose();  // unplugged or broken: stop, and let every later call fail
        return;
    }
}

// Keeps the chip's FIFO fed from the transmit queue. A transfer reports
// what the chip acknowledged also when it times out; only that leaves
// the queue.
void FtdiD2xxDriver::Device::writeLoop()
{
    std::vector<std::uint8_t> buf(TransmitQueue::kCapacity);
    while (!stop) {
        const std::size_t n = tx.Peek(buf.data(), buf.size(), static_cast<int>(kWriteTransferMs));
        if (n == 0) {
            if (tx.Failed())
                return;
            continue;
        }
        int transferred = 0;
        const int rc = libusb_bulk_transfer(ftdi->usb_dev, static_cast<unsigned char>(ftdi->in_ep), buf.data(),
                                            static_cast<int>(n), &transferred, kWriteTransferMs);
        tx.Consume(static_cast<std::size_t>(std::max(transferred, 0)));
        if (rc == 0 || rc == LIBUSB_ERROR_TIMEOUT || rc == LIBUSB_ERROR_INTERRUPTED)
            continue;
        if (rc == LIBUSB_ERROR_NO_DEVICE || rc == LIBUSB_ERROR_NOT_FOUND) {
            lose();
            return;
        }
        // A refused transfer: its bytes are dropped rather than tried for
        // ever, and the next FT_Write reports the failure. A stalled
        // endpoint is cleared so that later writes can go through.
        tx.Consume(n - static_cast<std::size_t>(std::max(transferred, 0)));
        writeFailed = true;
        if (rc == LIBUSB_ERROR_PIPE)
            libusb_clear_halt(ftdi->usb_dev, static_cast<unsigned char>(ftdi->in_ep));
    }
}

// Polls the chip's line status until its transmitter has sent its last
// bit, as the kernel's own driver does before a close.
void FtdiD2xxDriver::Device::waitTransmitterEmpty(std::chrono::steady_clock::time_point until)
{
    unsigned short s = 0;
    while (ftdi_poll_modem_status(ftdi, &s) == 0 && !(s & kTransmitterEmpty) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
}

// libftdi 1.5 puts the divisor's bit 16 where the FT2232C reads the
// channel and leaves the channel out, so B's rate would land on A: the
// request goes out as the chip reads it, the channel in wIndex's low byte.
FT_STATUS FtdiD2xxDriver::Device::setFt2232cBaud(ULONG baud)
{
    const auto divisor = Ft2232cDivisor(baud);
    if (!divisor)
        return FT_INVALID_BAUD_RATE;
    const auto index = static_cast<std::uint16_t>(((*divisor >> 8) & 0xFF00) | (entry.channel == 2 ? 2 : 1));
    return status(note(libusb_control_transfer(ftdi->usb_dev, FTDI_DEVICE_OUT_REQTYPE, SIO_SET_BAUDRATE_REQUEST,
                                               static_cast<std::uint16_t>(*divisor & 0xFFFF), index, nullptr, 0,
                                               kControlTimeoutMs)));
}

bool FtdiD2xxDriver::Device::readWord(int address, std::uint16_t& word)
{
    if (closed)
        return false;  // a close came while the words were read: the rest is not wanted
    unsigned char b[2];
    const int rc = note(libusb_control_transfer(ftdi->usb_dev, FTDI_DEVICE_IN_REQTYPE, SIO_READ_EEPROM_REQUEST, 0,
                                                static_cast<std::uint16_t>(address), b, 2, kControlTimeoutMs));
    word = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    return rc == 2;
}

bool FtdiD2xxDriver::Device::writeWord(int address, std::uint16_t word)
{
    if (closed)
        return false;
    return note(libusb_control_transfer(ftdi->usb_dev, FTDI_DEVICE_OUT_REQTYPE, SIO_WRITE_EEPROM_REQUEST, word,
                                        static_cast<std::uint16_t>(address), nullptr, 0, kControlTimeoutMs)) >= 0;
}

bool FtdiD2xxDriver::Device::readImage(EepromWords& image, int words)
{
    image.assign(words, 0);
    for (int i = 0; i < words; ++i)
        if (!readWord(i, image[i]))
            return false;
    return true;
}

}  // namespace varnel::real
