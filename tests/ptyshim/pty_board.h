// Test-only: one board on the D2XX seam whose serial side is the master end
// of a pseudo-terminal pair. With the pty shim preloaded, its DTR and RTS
// reach the slave end's DSR and CTS and back, so the slave end, opened as a
// COM port through the real serial driver, sits on a complete test fixture.
// Its EEPROM is an FT232R image, read and programmed through the codec.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "platform/d2xx.h"
#include "codec/EepromImage.h"

namespace testsupport {

class PtyBoardDriver : public varnel::D2xxDriver {
public:
    explicit PtyBoardDriver(int masterFd) : m_fd(masterFd) {}

    FT_STATUS CreateDeviceInfoList(DWORD* n) override
    {
        *n = 1;
        return FT_OK;
    }
    FT_STATUS Open(int index, FT_HANDLE* h) override
    {
        *h = nullptr;
        if (index != 0 || m_open)
            return FT_DEVICE_NOT_OPENED;
        m_open = true;
        *h = this;
        return FT_OK;
    }
    FT_STATUS Close(FT_HANDLE h) override
    {
        if (!valid(h))
            return FT_INVALID_HANDLE;
        m_open = false;
        return FT_OK;
    }
    // Waits for the count or the read time-out (0: none), on real time.
    FT_STATUS Read(FT_HANDLE h, void* buffer, DWORD toRead, DWORD* got) override
    {
        *got = 0;
        if (!valid(h))
            return FT_INVALID_HANDLE;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_readMs);
        auto* out = static_cast<unsigned char*>(buffer);
        while (*got < toRead) {
            int waitMs = -1;
            if (m_readMs) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    break;
                waitMs = static_cast<int>(left.count()) + 1;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, waitMs) <= 0)
                continue;
            const ssize_t n = ::read(m_fd, out + *got, toRead - *got);
            if (n <= 0)
                return FT_IO_ERROR;
            *got += static_cast<DWORD>(n);
        }
        return FT_OK;
    }
    // What the pty holds for the master end.
    FT_STATUS GetQueueStatus(FT_HANDLE h, DWORD* rxBytes) override
    {
        *rxBytes = 0;
        int n = 0;
        if (!valid(h))
            return FT_INVALID_HANDLE;
        if (::ioctl(m_fd, FIONREAD, &n) != 0)
            return FT_IO_ERROR;
        *rxBytes = static_cast<DWORD>(n);
        return FT_OK;
    }
    FT_STATUS Write(FT_HANDLE h, const void* buffer, DWORD toWrite, DWORD* done) override
    {
        *done = 0;
        if (!valid(h))
            return FT_INVALID_HANDLE;
        const ssize_t n = ::write(m_fd, buffer, toWrite);
        if (n < 0)
            return FT_IO_ERROR;
        *done = static_cast<DWORD>(n);
        return FT_OK;
    }
    FT_STATUS SetBaudRate(FT_HANDLE h, ULONG baud) override
    {
        Baud = baud;
        return valid(h) ? FT_OK : FT_INVALID_HANDLE;
    }
    FT_STATUS SetDataCharacteristics(FT_HANDLE h, UCHAR, UCHAR, UCHAR) override
    {
        return valid(h) ? FT_OK : FT_INVALID_HANDLE;
    }
    FT_STATUS SetFlowControl(FT_HANDLE h, USHORT, UCHAR, UCHAR) override
    {
        return valid(h) ? FT_OK : FT_INVALID_HANDLE;
    }
    FT_STATUS SetTimeouts(FT_HANDLE h, ULONG readMs, ULONG) override
    {
        m_readMs = readMs;
        return valid(h) ? FT_OK : FT_INVALID_HANDLE;
    }
    FT_STATUS SetDtr(FT_HANDLE h, bool on) override { return line(h, TIOCM_DTR, on); }
    FT_STATUS SetRts(FT_HANDLE h, bool on) override { return line(h, TIOCM_RTS, on); }
    FT_STATUS GetModemStatus(FT_HANDLE h, ULONG* status) override
    {
        int bits = 0;
        if (!valid(h))
            return FT_INVALID_HANDLE;
        if (::ioctl(m_fd, TIOCMGET, &bits) != 0)
            return FT_IO_ERROR;
        *status = (bits & TIOCM_CTS ? FT_MODEM_STATUS_CTS : 0) | (bits & TIOCM_DSR ? FT_MODEM_STATUS_DSR : 0);
        return FT_OK;
    }
    FT_STATUS EE_Read(FT_HANDLE h, FT_PROGRAM_DATA* data) override
    {
        if (!valid(h))
            return FT_INVALID_HANDLE;
        return varnel::DecodeEepromImage(FT_DEVICE_232R, Eeprom, *data) ? FT_OK : FT_EEPROM_NOT_PROGRAMMED;
    }
    FT_STATUS EE_Program(FT_HANDLE h, const FT_PROGRAM_DATA* data) override
    {
        if (!valid(h))
            return FT_INVALID_HANDLE;
        auto image = varnel::EncodeEepromImage(FT_DEVICE_232R, *data, Eeprom);
        if (!image)
            return FT_INVALID_PARAMETER;
        Eeprom = std::move(*image);
        return FT_OK;
    }
    FT_STATUS GetDeviceInfo(FT_HANDLE h, FT_DEVICE* type, DWORD*, char*, char*) override
    {
        if (!valid(h))
            return FT_INVALID_HANDLE;
        *type = FT_DEVICE_232R;
        return FT_OK;
    }

    ULONG Baud = 9600;
    varnel::EepromWords Eeprom;  // empty: reads fail as on a blank chip

private:
    bool valid(FT_HANDLE h) const { return m_open && h == this; }
    FT_STATUS line(FT_HANDLE h, int bit, bool on)
    {
        if (!valid(h))
            return FT_INVALID_HANDLE;
        return ::ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0 ? FT_OK : FT_IO_ERROR;
    }

    int m_fd;
    bool m_open = false;
    ULONG m_readMs = 0;
};

}  // namespace testsupport
