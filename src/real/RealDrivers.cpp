#include "real/RealDrivers.h"

#include "app/SDIMain.h"

namespace varnel::real {

RealDrivers InstallRealDrivers(const std::string& settingsPath)
{
    RealDrivers drivers;
    drivers.usb = std::make_shared<FtdiD2xxDriver>([] {
        return std::make_pair(static_cast<std::uint16_t>(ProgramData.VendorId),
                              static_cast<std::uint16_t>(ProgramData.ProductId));
    });
    drivers.serial = std::make_shared<TermiosSerialDriver>(ComPortMap::FromIniFile(settingsPath));
    InstallD2xxDriver(drivers.usb);
    InstallSerialDriver(drivers.serial);
    return drivers;
}

}  // namespace varnel::real
