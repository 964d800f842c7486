#include "codec/BaudDivisor.h"

namespace varnel {

namespace {

constexpr std::int64_t kEighthsClock = 24000000;  // 3 MHz in eighths of a divisor step

}  // namespace

BaudDivisor FtdiBaudDivisor(FT_DEVICE chip, std::uint32_t baud)
{
    if (baud == 0 || baud > 3000000)
        baud = 3000000;
    // The divisor in eighths, rounded to the nearest.
    std::int64_t eighths = (kEighthsClock + baud / 2) / baud;
    BaudDivisor d;
    if (chip == FT_DEVICE_AM) {
        // Only 0, 1/8, 1/4 and 1/2: 7/8 rounds up, 2/8-3/8 to 1/4, 4/8-6/8 to 1/2.
        if ((eighths & 7) == 7)
            ++eighths;
        std::int64_t whole = eighths >> 3;
        const std::int64_t frac = eighths & 7;
        std::uint32_t code = 0;
        std::int64_t kept = 0;  // the fraction the chip keeps, in eighths
        if (frac == 1) {
            code = 0xC000;
            kept = 1;
        } else if (frac >= 4) {
            code = 0x4000;
            kept = 4;
        } else if (frac != 0) {
            code = 0x8000;
            kept = 2;
        }
        d.value = static_cast<std::uint32_t>(whole) | code;
        if (d.value == 1)
            d.value = 0;  // divisor 1 is sent as 0
        d.achieved = static_cast<double>(kEighthsClock) / static_cast<double>(whole * 8 + kept);
        return d;
    }
    static constexpr std::uint32_t kFractionCode[8] = {0, 3, 2, 4, 1, 5, 6, 7};
    d.value = static_cast<std::uint32_t>(eighths >> 3) | (kFractionCode[eighths & 7] << 14);
    // The two fastest rates have codes of their own.
    if (d.value == 1)
        d.value = 0;
    else if (d.value == 0x4001)
        d.value = 1;
    d.achieved = static_cast<double>(kEighthsClock) / static_cast<double>(eighths);
    return d;
}

}  // namespace varnel
