#include "real/FtdiD2xxDriver.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "real/FtdiD2xxDevice.h"
#include "codec/EepromImage.h"
#include "codec/Texts.h"

namespace varnel::real {

namespace {

constexpr unsigned kCloseWaitMaxMs = 2000;    // the longest a close waits for written bytes to leave
constexpr std::uint64_t kChipFifoBytes = 384;  // more than any listed chip holds towards its line
constexpr unsigned char kEepromWriteLatencyMs = 0x77;  // as the vendor's programmer sets it for writes

}  // namespace

namespace {
std::atomic<std::uint64_t> g_driverSerial{0};
}

FtdiD2xxDriver::FtdiD2xxDriver(ProfileIds profileIds)
    : m_profileIds(std::move(profileIds)), m_serial(++g_driverSerial)
{
}

FtdiD2xxDriver::~FtdiD2xxDriver()
{
    m_watch.reset();
    m_open.clear();
    if (m_usb)
        libusb_exit(m_usb);
}

// The device for one call, counted while the call holds it; the table, or
// a close waiting for the count, keeps it alive meanwhile.
// Takes the handle out of the table: later calls on it fail at once.
FtdiD2xxDriver::DevicePtr FtdiD2xxDriver::take(FT_HANDLE handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_open.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == m_open.end())
        return nullptr;
    DevicePtr d = std::move(it->second);
    m_open.erase(it);
    return d;
}

FtdiD2xxDriver::DevicePtr FtdiD2xxDriver::find(FT_HANDLE handle) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_open.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == m_open.end())
        return nullptr;
    Device* d = it->second.get();
    std::lock_guard<std::mutex> count(d->callsMutex);
    ++d->calls;
    return DevicePtr(d, [](Device* done) {
        std::lock_guard<std::mutex> count(done->callsMutex);
        if (--done->calls == 0)
            done->idle.notify_all();
    });
}

FT_STATUS FtdiD2xxDriver::live(FT_HANDLE handle, DevicePtr& d) const
{
    d = find(handle);
    if (!d)
        return FT_INVALID_HANDLE;
    return d->gone() || d->closed ? d->failure() : FT_OK;
}

FT_STATUS FtdiD2xxDriver::Close(FT_HANDLE handle)
{
    DevicePtr d = take(handle);
    if (!d)
        return FT_INVALID_HANDLE;
    // Bytes written just before the close still go out, as long as their
    // wire time (11 bits a byte at most) and the device allow: out of the
    // queue, then out of the chip's own FIFO, or the next open's reset would
    // drop them there.
    if (!d->gone() && !d->writeFailed) {
        const std::uint64_t bytes = d->tx.Size() + kChipFifoBytes;
        const std::uint64_t wireMs = bytes * 11000ull / std::max<ULONG>(d->baud, 1) + 200;
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(std::min<std::uint64_t>(wireMs, kCloseWaitMaxMs));
        if (d->tx.WaitEmpty(static_cast<int>(std::min<std::uint64_t>(wireMs, kCloseWaitMaxMs)))) {
            std::lock_guard<std::mutex> turn(d->control);
            d->waitTransmitterEmpty(until);
        }
    }
    // A call still running on the handle (a read waiting for data) returns
    // now; once none holds the device it stops its threads, releases the
    // interface and closes.
    d->closed = true;
    d->lose();
    {
        std::unique_lock<std::mutex> count(d->callsMutex);
        d->idle.wait(count, [&] { return d->calls == 0; });
    }
    d.reset();
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::Read(FT_HANDLE handle, void* buffer, DWORD toRead, DWORD* got)
{
    if (got)
        *got = 0;
    const DevicePtr d = find(handle);
    if (!d)
        return FT_INVALID_HANDLE;
    if (!buffer && toRead > 0)
        return FT_INVALID_PARAMETER;
    std::size_t n = 0;
    if (!d->queue.Take(static_cast<std::uint8_t*>(buffer), toRead, d->readTimeoutMs, n))
        return d->failure();
    if (got)
        *got = static_cast<DWORD>(n);
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::Write(FT_HANDLE handle, const void* buffer, DWORD toWrite, DWORD* done)
{
    if (done)
        *done = 0;
    DevicePtr d;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    if (!buffer && toWrite > 0)
        return FT_INVALID_PARAMETER;
    // Into the transmit queue; only a full queue makes the call wait, up to
    // the write time-out (none: until everything is in).
    std::size_t put = 0;
    const bool ok = d->tx.Put(static_cast<const std::uint8_t*>(buffer), toWrite, d->writeTimeoutMs, put);
    if (done)
        *done = static_cast<DWORD>(put);
    if (!ok)
        return d->failure();
    if (d->writeFailed.exchange(false))
        return FT_IO_ERROR;
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::GetQueueStatus(FT_HANDLE handle, DWORD* rxBytes)
{
    if (rxBytes)
        *rxBytes = 0;
    DevicePtr d;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    if (!rxBytes)
        return FT_INVALID_PARAMETER;
    *rxBytes = static_cast<DWORD>(d->queue.Size());
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::SetLatencyTimer(FT_HANDLE handle, UCHAR ms)
{
    DevicePtr d;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    std::lock_guard<std::mutex> turn(d->control);
    const int rc = ftdi_set_latency_timer(d->ftdi, ms);
    return d->status(rc, rc == -1 ? FT_INVALID_PARAMETER : FT_IO_ERROR);
}

FT_STATUS FtdiD2xxDriver::GetLatencyTimer(FT_HANDLE handle, UCHAR* ms)
{
    DevicePtr d;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    std::lock_guard<std::mutex> turn(d->control);
    if (!ms)
        return FT_INVALID_PARAMETER;
    unsigned char v = 0;
    const FT_STATUS st = d->status(ftdi_get_latency_timer(d->ftdi, &v));
    if (st == FT_OK)
        *ms = v;
    return st;
}

FT_STATUS FtdiD2xxDriver::GetRxLost(FT_HANDLE handle, std::uint64_t* lost)
{
    DevicePtr d;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    if (!lost)
        return FT_INVALID_PARAMETER;
    *lost = d->queue.Dropped() + d->queue.Overruns();
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::GetLineErrors(FT_HANDLE handle, BoardLineErrors* errors)
{
    DevicePtr d;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    if (!errors)
        return FT_INVALID_PARAMETER;
    *errors = d->queue.LineErrors();
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::CyclePort(FT_HANDLE handle)
{
    DevicePtr d = take(handle);
    if (!d)
        return FT_INVALID_HANDLE;
    d->closed = true;
    d->lose();
    {
        std::unique_lock<std::mutex> count(d->callsMutex);
        d->idle.wait(count, [&] { return d->calls == 0; });
    }
    // The drain and the writer stop before the reset: a transfer in flight
    // across it would fail and take the reset for an unplug.
    d->stop = true;
    if (d->writer.joinable())
        d->writer.join();
    if (d->drain.joinable())
        d->drain.join();
    int rc = LIBUSB_ERROR_NO_DEVICE;
    if (d->ftdi && d->ftdi->usb_dev) {
        std::lock_guard<std::mutex> turn(d->control);
        rc = libusb_reset_device(d->ftdi->usb_dev);
    }
    d.reset();
    // NOT_FOUND: the chip came back with other descriptors, as a new device
    // the caller finds again at its location.
    if (rc == 0 || rc == LIBUSB_ERROR_NOT_FOUND)
        return FT_OK;
    return rc == LIBUSB_ERROR_NO_DEVICE ? FT_DEVICE_NOT_FOUND : FT_IO_ERROR;
}

FT_STATUS FtdiD2xxDriver::SetBaudRate(FT_HANDLE handle, ULONG baud)
{
    DevicePtr d;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    std::lock_guard<std::mutex> turn(d->control);
    const FT_STATUS st = d->entry.chip == FT_DEVICE_2232C ? d->setFt2232cBaud(baud) : [&] {
        const int rc = ftdi_set_baudrate(d->ftdi, static_cast<int>(baud));
        return d->status(rc, rc == -1 ? FT_INVALID_BAUD_RATE : FT_IO_ERROR);
    }();
    if (st == FT_OK)
        d->baud = baud;
    return st;
}

FT_STATUS FtdiD2xxDriver::SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits, UCHAR parity)
{
    DevicePtr d;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    std::lock_guard<std::mutex> turn(d->control);
    // The vendor's codes: 7 or 8 bits; stop bits 0 (one) or 2 (two); parity 0-4
    // (none, odd, even, mark, space), which are libftdi's too.
    if ((wordLength != 7 && wordLength != 8) || (stopBits != 0 && stopBits != 2) || parity > 4)
        return FT_INVALID_PARAMETER;
    return d->status(ftdi_set_line_property(d->ftdi, wordLength == 7 ? BITS_7 : BITS_8,
                                            stopBits == 2 ? STOP_BIT_2 : STOP_BIT_1,
                                            static_cast<ftdi_parity_type>(parity)));
}

FT_STATUS FtdiD2xxDriver::SetFlowControl(FT_HANDLE handle, USHORT flow, UCHAR xon, UCHAR xoff)
{
    DevicePtr d;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    std::lock_guard<std::mutex> turn(d->control);
    // The vendor's flow codes are the chip's: none 0, RTS/CTS 0x100, DTR/DSR 0x200, XON/XOFF 0x400.
    switch (flow) {
    case SIO_DISABLE_FLOW_CTRL:
    case SIO_RTS_CTS_HS:
    case SIO_DTR_DSR_HS: return d->status(ftdi_setflowctrl(d->ftdi, flow));
    case SIO_XON_XOFF_HS: return d->status(ftdi_setflowctrl_xonxoff(d->ftdi, xon, xoff));
    default: return FT_INVALID_PARAMETER;
    }
}

FT_STATUS FtdiD2xxDriver::SetTimeouts(FT_HANDLE handle, ULONG readMs, ULONG writeMs)
{
    DevicePtr d;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    d->readTimeoutMs = readMs;
    d->writeTimeoutMs = writeMs;
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::SetDtr(FT_HANDLE handle, bool on)
{
    DevicePtr d;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    std::lock_guard<std::mutex> turn(d->control);
    return d->status(ftdi_setdtr(d->ftdi, on ? 1 : 0));
}

FT_STATUS FtdiD2xxDriver::SetRts(FT_HANDLE handle, bool on)
{
    DevicePtr d;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    std::lock_guard<std::mutex> turn(d->control);
    return d->status(ftdi_setrts(d->ftdi, on ? 1 : 0));
}

FT_STATUS FtdiD2xxDriver::GetModemStatus(FT_HANDLE handle, ULONG* status)
{
    DevicePtr d;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    std::lock_guard<std::mutex> turn(d->control);
    if (!status)
        return FT_INVALID_PARAMETER;
    unsigned short s = 0;
    const FT_STATUS st = d->status(ftdi_poll_modem_status(d->ftdi, &s));
    if (st == FT_OK)
        *status = (s & 0xFF00u) | (s & 0xF0u);  // line status byte; CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80
    return st;
}

namespace {
bool headerOk(const FT_PROGRAM_DATA* data)
{
    return data && data->Signature1 == 0x00000000 && data->Signature2 == 0xFFFFFFFF && data->Version >= 2;
}
}  // namespace

FT_STATUS FtdiD2xxDriver::EE_Read(FT_HANDLE handle, FT_PROGRAM_DATA* data)
{
    DevicePtr d;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    std::lock_guard<std::mutex> turn(d->control);
    if (!headerOk(data))
        return FT_INVALID_PARAMETER;
    const int words = EepromImageWords(d->entry.chip);
    if (words == 0)
        return FT_NOT_SUPPORTED;
    EepromWords image;
    if (!d->readImage(image, words))
        return d->gone() || d->closed ? d->failure() : FT_EEPROM_READ_FAILED;
    return DecodeEepromImage(d->entry.chip, image, *data) ? FT_OK : FT_EEPROM_NOT_PROGRAMMED;
}

std::string FtdiD2xxDriver::LastProgramError(FT_HANDLE handle) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_open.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == m_open.end() ? std::string() : it->second->programError;
}

std::string FtdiD2xxDriver::LastProgramError() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastProgramError;
}

void FtdiD2xxDriver::setProgramError(FT_HANDLE handle, const std::string& why)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastProgramError = why;
    auto it = m_open.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it != m_open.end())
        it->second->programError = why;
}

FT_STATUS FtdiD2xxDriver::EE_Program(FT_HANDLE handle, const FT_PROGRAM_DATA* data)
{
    setProgramError(handle, {});
    DevicePtr d;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    std::lock_guard<std::mutex> turn(d->control);
    if (!headerOk(data))
        return FT_INVALID_PARAMETER;
    const FT_DEVICE chip = d->entry.chip;
    const int words = EepromImageWords(chip);
    const int userWords = EepromUserWords(chip);
    if (words == 0)
        return FT_NOT_SUPPORTED;

    // What the chip holds now is the base: whatever the record does not
    // describe, the FT232R's factory words included, stays as it is.
    EepromWords current;
    if (!d->readImage(current, words))
        return d->gone() || d->closed ? d->failure() : FT_EEPROM_READ_FAILED;
    std::string why;
    const auto image = EncodeEepromImage(chip, *data, current, &why);
    if (!image) {
        setProgramError(handle, why);
        return FT_INVALID_PARAMETER;  // the texts do not fit, or a value cannot be stored
    }

    // The sequence the vendor's programmer uses before writing; the words
    // then go one by one, the user area only.
    ftdi_usb_reset(d->ftdi);
    unsigned short modem = 0;
    ftdi_poll_modem_status(d->ftdi, &modem);
    ftdi_set_latency_timer(d->ftdi, kEepromWriteLatencyMs);
    bool ok = true;
    for (int i = 0; i < userWords && ok; ++i)
        ok = d->writeWord(i, (*image)[i]);
    // Internal EEPROMs are known to drop writes: read everything back.
    EepromWords back;
    ok = ok && d->readImage(back, userWords) &&
         std::equal(back.begin(), back.end(), image->begin(), image->begin() + userWords);
    ftdi_set_latency_timer(d->ftdi, kLatencyMs);
    if (!ok)
        return d->gone() || d->closed ? d->failure() : FT_EEPROM_WRITE_FAILED;

    // The chip shows its new descriptors only after enumerating again: the
    // caller resets the port (CyclePort) when it wants them, and verifies
    // there that the chip kept what it took.
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::GetDeviceInfo(FT_HANDLE handle, FT_DEVICE* type, DWORD* id, char* serial16,
                                        char* description64)
{
    DevicePtr d;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    std::lock_guard<std::mutex> turn(d->control);
    if (type)
        *type = d->entry.chip;
    if (id)
        *id = (DWORD(d->info.vendorId) << 16) | d->info.productId;
    libusb_device_descriptor desc{};
    std::string serial, description;
    if (libusb_get_device_descriptor(libusb_get_device(d->ftdi->usb_dev), &desc) == 0) {
        unsigned char text[128];
        if (desc.iSerialNumber &&
            libusb_get_string_descriptor_ascii(d->ftdi->usb_dev, desc.iSerialNumber, text, sizeof text) > 0)
            serial = reinterpret_cast<char*>(text);
        if (desc.iProduct &&
            libusb_get_string_descriptor_ascii(d->ftdi->usb_dev, desc.iProduct, text, sizeof text) > 0)
            description = reinterpret_cast<char*>(text);
    }
    if (d->entry.channel != 0) {  // the vendor's names for the two interfaces
        const char letter = d->entry.channel == 1 ? 'A' : 'B';
        serial += letter;
        description += std::string(" ") + letter;
    }
    CopyText(serial16, 16, serial);
    CopyText(description64, 64, description);
    return FT_OK;
}

}  // namespace varnel::real
