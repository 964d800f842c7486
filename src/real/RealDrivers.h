// The drivers the station uses on real hardware, installed in one step.
#pragma once

#include <memory>
#include <string>

#include "real/FtdiD2xxDriver.h"
#include "real/TermiosSerialDriver.h"

namespace varnel::real {

struct RealDrivers {
    std::shared_ptr<FtdiD2xxDriver> usb;
    std::shared_ptr<TermiosSerialDriver> serial;
};

// Installs the libftdi D2XX driver and the termios serial driver. COM port
// names map through section ComPorts of `settingsPath` (read once, now); the
// device list also takes boards carrying the loaded profile's VID:PID.
RealDrivers InstallRealDrivers(const std::string& settingsPath);

}  // namespace varnel::real
