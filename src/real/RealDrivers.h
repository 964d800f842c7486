// The drivers the station uses on real hardware, installed in one step.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "real/FtdiD2xxDriver.h"
#include "real/TermiosSerialDriver.h"

namespace varnel::real {

struct RealDrivers {
    std::shared_ptr<FtdiD2xxDriver> usb;
    std::shared_ptr<TermiosSerialDriver> serial;
};

// Installs the libftdi D2XX driver and the termios serial driver. The device
// list also takes boards carrying the VID:PID that `profileIds` gives at each
// listing; `comPortDevices` names the device of each remapped COM port.
RealDrivers InstallRealDrivers(FtdiD2xxDriver::ProfileIds profileIds, std::map<int, std::string> comPortDevices);

}  // namespace varnel::real
