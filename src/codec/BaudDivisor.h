// The divisor an FTDI chip is sent for a baud rate, and the rate it then
// runs at. The chips divide a 3 MHz clock by an integer and a fraction in
// eighths: the AM takes only 0, 1/8, 1/4 and 1/2; the BM, FT2232C and FT232R
// all eight, coded out of order in the top bits. A requested rate is met only
// as closely as that grid allows (115200 runs at 115384.6, +0.16 %).
#pragma once

#include <cstdint>

#include "platform/d2xx.h"

namespace varnel {

struct BaudDivisor {
    std::uint32_t value = 0;  // as sent to the chip: integer part, fraction code from bit 14
    double achieved = 0;      // the rate the chip runs at, in baud
};

// For chips other than the AM (the BM-style grid); 0 or a rate above 3 MBd
// gives the 3 MBd divisor.
BaudDivisor FtdiBaudDivisor(FT_DEVICE chip, std::uint32_t baud);

}  // namespace varnel
