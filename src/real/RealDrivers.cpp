/*
 * Creates both hardware drivers, registers them through the install calls and returns shared
 * pointers to the same objects, so the caller can still reach them directly.
 */
#include "real/RealDrivers.h"

namespace varnel::real {

RealDrivers InstallRealDrivers(FtdiD2xxDriver::ProfileIds profileIds, std::map<int, std::string> comPortDevices)
{
    RealDrivers drivers;
    drivers.usb = std::make_shared<FtdiD2xxDriver>(std::move(profileIds));
    drivers.serial = std::make_shared<TermiosSerialDriver>(ComPortMap(std::move(comPortDevices)));
    InstallD2xxDriver(drivers.usb);
    InstallSerialDriver(drivers.serial);
    return drivers;
}

}  // namespace varnel::real
