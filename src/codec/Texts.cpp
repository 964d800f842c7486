#include "codec/Texts.h"

#include <algorithm>
#include <cstring>

namespace varnel {

void CopyText(char* dest, std::size_t cap, const std::string& text)
{
    if (!dest || cap == 0)
        return;
    const std::size_t n = std::min(text.size(), cap - 1);
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

std::string TakeText(const char* src)
{
    return src ? std::string(src, strnlen(src, FT_TEXT_BUFFER_SIZE - 1)) : std::string();
}

EepromContents EepromContents::DefaultProfile()
{
    EepromContents e;
    FT_PROGRAM_DATA& d = e.data;
    d.Signature1 = 0x00000000;
    d.Signature2 = 0xFFFFFFFF;
    d.Version = 2;
    d.VendorId = 0x0403;
    d.ProductId = 0x6001;
    d.MaxPower = 44;
    d.PnP = 1;
    d.SelfPowered = 0;
    d.RemoteWakeup = 1;
    d.EndpointSize = 64;
    d.SerNumEnableR = 1;
    d.Cbus0 = 2;
    d.Cbus1 = 3;
    d.Cbus2 = 1;
    d.Cbus3 = 1;
    d.Cbus4 = 5;
    d.RIsVCP = 0;
    e.manufacturer = "FTDI";
    e.manufacturerId = "FT";
    e.description = "USB Serial Converter";
    e.serialNumber = "FT000001";
    return e;
}

}  // namespace varnel
