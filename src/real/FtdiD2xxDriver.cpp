#include "real/FtdiD2xxDriver.h"

#include <ftdi.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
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
constexpr unsigned char kLatencyMs = 16;      // the vendor driver's default
constexpr unsigned char kEepromWriteLatencyMs = 0x77;  // as the vendor's programmer sets it for writes

std::vector<std::uint8_t> portPathOf(libusb_device* dev)
{
    std::uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    return n > 0 ? std::vector<std::uint8_t>(ports, ports + n) : std::vector<std::uint8_t>();
}

bool describe(libusb_device* dev, UsbDeviceInfo& info)
{
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(dev, &d) != 0)
        return false;
    info.bus = libusb_get_bus_number(dev);
    info.portPath = portPathOf(dev);
    info.address = libusb_get_device_address(dev);
    info.vendorId = d.idVendor;
    info.productId = d.idProduct;
    info.bcdDevice = d.bcdDevice;
    info.serialIndex = d.iSerialNumber;
    return true;
}

}  // namespace

FtdiD2xxDriver::FtdiD2xxDriver(ProfileIds profileIds) : m_profileIds(std::move(profileIds)) {}

FtdiD2xxDriver::~FtdiD2xxDriver()
{
    m_open.clear();
    if (m_usb)
        libusb_exit(m_usb);
}

bool FtdiD2xxDriver::ensureContext()
{
    // A machine without USB (no usbfs) has no devices: tried again at every
    // listing, so that a later start of the bus is seen.
    if (!m_usb && libusb_init(&m_usb) != 0)
        m_usb = nullptr;
    return m_usb != nullptr;
}

FtdiD2xxDriver::Device* FtdiD2xxDriver::find(FT_HANDLE handle)
{
    auto it = m_open.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == m_open.end() ? nullptr : it->second.get();
}

FT_STATUS FtdiD2xxDriver::live(FT_HANDLE handle, Device*& d)
{
    d = find(handle);
    if (!d)
        return FT_INVALID_HANDLE;
    return d->gone() ? FT_IO_ERROR : FT_OK;
}

FT_STATUS FtdiD2xxDriver::CreateDeviceInfoList(DWORD* numDevs)
{
    m_devices.clear();
    m_list.clear();
    if (ensureContext()) {
        libusb_device** devs = nullptr;
        const ssize_t n = libusb_get_device_list(m_usb, &devs);
        for (ssize_t i = 0; i < n; ++i) {
            UsbDeviceInfo info;
            if (describe(devs[i], info))
                m_devices.push_back(std::move(info));
        }
        if (n >= 0)
            libusb_free_device_list(devs, 1);
    }
    std::pair<std::uint16_t, std::uint16_t> ids{0, 0};
    if (m_profileIds)
        ids = m_profileIds();
    m_list = BuildDeviceList(m_devices, ids.first, ids.second);

    // A node that refuses access makes every open of its device fail.
    m_withoutPermission = CountWithoutPermission(m_list, m_devices, [](const std::string& node) {
        return ::access(node.c_str(), R_OK | W_OK) == 0 || errno != EACCES;
    });
    if (m_withoutPermission > 0)
        m_notice.Raise(PermissionNoticeText());

    if (numDevs)
        *numDevs = static_cast<DWORD>(m_list.size());
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::Open(int deviceNumber, FT_HANDLE* handle)
{
    if (handle)
        *handle = nullptr;
    if (!handle)
        return FT_INVALID_PARAMETER;
    if (deviceNumber < 0 || static_cast<std::size_t>(deviceNumber) >= m_list.size())
        return FT_DEVICE_NOT_FOUND;

    auto dev = std::make_unique<Device>();
    dev->entry = m_list[deviceNumber];
    dev->info = m_devices[dev->entry.device];
    dev->ftdi = ftdi_new();
    if (!dev->ftdi)
        return FT_INSUFFICIENT_RESOURCES;
    // The kernel's serial driver comes back when the station lets go, so the
    // board's tty is there again after a test.
    dev->ftdi->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    if (dev->entry.channel != 0 &&
        ftdi_set_interface(dev->ftdi, dev->entry.channel == 1 ? INTERFACE_A : INTERFACE_B) != 0)
        return FT_OTHER_ERROR;

    // Found again by its place on the bus in the context libftdi opened.
    libusb_device** devs = nullptr;
    const ssize_t n = libusb_get_device_list(dev->ftdi->usb_ctx, &devs);
    libusb_device* target = nullptr;
    for (ssize_t i = 0; i < n && !target; ++i) {
        UsbDeviceInfo info;
        if (describe(devs[i], info) && info.bus == dev->info.bus && info.portPath == dev->info.portPath &&
            info.vendorId == dev->info.vendorId && info.productId == dev->info.productId)
            target = devs[i];
    }
    // Claimed by another program, no permission, gone: all one failure.
    const int opened = target ? ftdi_usb_open_dev(dev->ftdi, target) : -1;
    if (n >= 0)
        libusb_free_device_list(devs, 1);
    if (!target)
        return FT_DEVICE_NOT_FOUND;
    if (opened < 0) {
        ftdi_free(dev->ftdi);
        dev->ftdi = nullptr;
        return FT_DEVICE_NOT_OPENED;
    }

    // The state the vendor's driver opens with: 9600 8N1 (set by the open;
    // on the FT2232C libftdi's 9600 went to interface A), no flow control,
    // its latency.
    if (dev->entry.chip == FT_DEVICE_2232C)
        dev->setFt2232cBaud(9600);
    ftdi_set_line_property(dev->ftdi, BITS_8, STOP_BIT_1, NONE);
    ftdi_setflowctrl(dev->ftdi, SIO_DISABLE_FLOW_CTRL);
    ftdi_set_latency_timer(dev->ftdi, kLatencyMs);
    ftdi_tciflush(dev->ftdi);
    Device* d = dev.get();
    d->drain = std::thread([d] { d->drainLoop(); });
    d->writer = std::thread([d] { d->writeLoop(); });

    const std::uintptr_t id = m_nextHandle;
    m_nextHandle += 8;
    m_open[id] = std::move(dev);
    *handle = reinterpret_cast<FT_HANDLE>(id);
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::Close(FT_HANDLE handle)
{
    auto it = m_open.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == m_open.end())
        return FT_INVALID_HANDLE;
    // Bytes written just before the close still go out, as long as their
    // wire time (11 bits a byte at most) and the device allow: out of the
    // queue, then out of the chip's own FIFO, or the next open's reset would
    // drop them there.
    Device* d = it->second.get();
    if (!d->gone() && !d->writeFailed) {
        const std::uint64_t bytes = d->tx.Size() + kChipFifoBytes;
        const std::uint64_t wireMs = bytes * 11000ull / std::max<ULONG>(d->baud, 1) + 200;
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(std::min<std::uint64_t>(wireMs, kCloseWaitMaxMs));
        if (d->tx.WaitEmpty(static_cast<int>(std::min<std::uint64_t>(wireMs, kCloseWaitMaxMs))))
            d->waitTransmitterEmpty(until);
    }
    m_open.erase(it);  // stops the threads, releases the interface, closes
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::Read(FT_HANDLE handle, void* buffer, DWORD toRead, DWORD* got)
{
    if (got)
        *got = 0;
    Device* d = find(handle);
    if (!d)
        return FT_INVALID_HANDLE;
    if (!buffer && toRead > 0)
        return FT_INVALID_PARAMETER;
    std::size_t n = 0;
    if (!d->queue.Take(static_cast<std::uint8_t*>(buffer), toRead, d->readTimeoutMs, n))
        return FT_IO_ERROR;
    if (got)
        *got = static_cast<DWORD>(n);
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::Write(FT_HANDLE handle, const void* buffer, DWORD toWrite, DWORD* done)
{
    if (done)
        *done = 0;
    Device* d = nullptr;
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
    if (!ok || d->writeFailed.exchange(false))
        return FT_IO_ERROR;
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::GetQueueStatus(FT_HANDLE handle, DWORD* rxBytes)
{
    if (rxBytes)
        *rxBytes = 0;
    Device* d = nullptr;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    if (!rxBytes)
        return FT_INVALID_PARAMETER;
    *rxBytes = static_cast<DWORD>(d->queue.Size());
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::SetLatencyTimer(FT_HANDLE handle, UCHAR ms)
{
    Device* d = nullptr;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    const int rc = ftdi_set_latency_timer(d->ftdi, ms);
    return d->status(rc, rc == -1 ? FT_INVALID_PARAMETER : FT_IO_ERROR);
}

FT_STATUS FtdiD2xxDriver::GetLatencyTimer(FT_HANDLE handle, UCHAR* ms)
{
    Device* d = nullptr;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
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
    Device* d = nullptr;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    if (!lost)
        return FT_INVALID_PARAMETER;
    *lost = d->queue.Dropped() + d->queue.Overruns();
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::SetBaudRate(FT_HANDLE handle, ULONG baud)
{
    Device* d = nullptr;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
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
    Device* d = nullptr;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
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
    Device* d = nullptr;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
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
    Device* d = nullptr;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    d->readTimeoutMs = readMs;
    d->writeTimeoutMs = writeMs;
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::SetDtr(FT_HANDLE handle, bool on)
{
    Device* d = nullptr;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    return d->status(ftdi_setdtr(d->ftdi, on ? 1 : 0));
}

FT_STATUS FtdiD2xxDriver::SetRts(FT_HANDLE handle, bool on)
{
    Device* d = nullptr;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    return d->status(ftdi_setrts(d->ftdi, on ? 1 : 0));
}

FT_STATUS FtdiD2xxDriver::GetModemStatus(FT_HANDLE handle, ULONG* status)
{
    Device* d = nullptr;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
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
    Device* d = nullptr;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
    if (!headerOk(data))
        return FT_INVALID_PARAMETER;
    const int words = EepromImageWords(d->entry.chip);
    if (words == 0)
        return FT_NOT_SUPPORTED;
    EepromWords image;
    if (!d->readImage(image, words))
        return d->gone() ? FT_IO_ERROR : FT_EEPROM_READ_FAILED;
    return DecodeEepromImage(d->entry.chip, image, *data) ? FT_OK : FT_EEPROM_NOT_PROGRAMMED;
}

FT_STATUS FtdiD2xxDriver::EE_Program(FT_HANDLE handle, const FT_PROGRAM_DATA* data)
{
    m_lastProgramError.clear();
    Device* d = nullptr;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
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
        return d->gone() ? FT_IO_ERROR : FT_EEPROM_READ_FAILED;
    const auto image = EncodeEepromImage(chip, *data, current, &m_lastProgramError);
    if (!image)
        return FT_INVALID_PARAMETER;  // the texts do not fit, or a value cannot be stored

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
        return d->gone() ? FT_IO_ERROR : FT_EEPROM_WRITE_FAILED;

    // The chip shows its new descriptors only after enumerating again; this
    // handle does not survive that.
    d->note(libusb_reset_device(d->ftdi->usb_dev));
    d->lose();
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::GetDeviceInfo(FT_HANDLE handle, FT_DEVICE* type, DWORD* id, char* serial16,
                                        char* description64)
{
    Device* d = nullptr;
    if (const FT_STATUS s = live(handle, d); s != FT_OK)
        return s;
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

int FtdiD2xxDriver::DevicesWithoutPermission() const { return m_withoutPermission; }

const char* FtdiD2xxDriver::PermissionNoticeText()
{
    return "USB device(s) found but not accessible: install the udev rule 70-varnel-ftdi.rules "
           "(see README, Hardware), then unplug and replug the board";
}

void FtdiD2xxDriver::SetPermissionNotice(std::function<void(const std::string&)> notice)
{
    m_notice.SetReceiver(std::move(notice));
}

}  // namespace varnel::real
