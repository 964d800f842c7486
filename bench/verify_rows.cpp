// Verify after write on the real drivers over the chip emulator: what the
// port reset and the second read add to a programming, against a plain
// re-read of the EEPROM through the programming's handle.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "bench.h"
#include "eeprom/EepromVerify.h"
#include "platform/clock.h"
#include "real/RealDrivers.h"
#include "usb/EepromReader.h"
#include "../tests/usbemu/usbemu.h"

namespace vbench {

namespace {

// Takes the row by value, so the caller's copy stays as it was, and the measure, unit and samples
// gathered so far go out with the verdict.
Row Failed(Row row, const std::string& why)
{
    row.verdict = Verdict::Failed;
    row.note = why;
    return row;
}

}  // namespace

// Returns one row whatever the outcome. Setup failures return at once; a failure inside the loop
// is only noted, so that the teardown after the loop still runs before the failed row is built.
std::vector<Row> VerifyRows(const Options& o)
{
    Row row;
    row.measure = "Verify after write, per programming";
    row.unit = "ms";
    row.decimals = 1;
    usbemu_api api{};
    if (!usbemu_load(&api))
        return {Failed(row, "the chip emulator is not preloaded (libvarnel-usbemu.so)")};
    varnel::InstallClock(std::make_shared<varnel::SystemClock>());
    std::uint16_t words[128];
    usbemu_chip chip{};
    chip.type = USBEMU_FT232R;
    chip.eeprom_count = api.make_image(USBEMU_FT232R, 0x0403, 0x6001, "FTDI", "USB Serial Converter", "FT000001",
                                       words, 128);
    chip.eeprom = words;
    chip.uart_fd[0] = chip.uart_fd[1] = -1;
    const int id = api.plug(&chip);
    if (id <= 0)
        return {Failed(row, "the emulator refused the chip")};
    varnel::real::RealDrivers drivers = varnel::real::InstallRealDrivers(
        [] { return std::make_pair<std::uint16_t, std::uint16_t>(0x0403, 0x6001); }, {});

    char texts[4][FT_TEXT_BUFFER_SIZE] = {"FTDI", "FT", "USB Serial Converter", "FT000000"};
    FT_PROGRAM_DATA record{};
    Samples plain;
    std::string failure;
    // Quick mode makes 3 runs; otherwise at least 5, so o.runs of 2 gives 5 and 20 gives 20.
    const int runs = o.quick ? 3 : std::max(o.runs, 5);
    for (int run = 0; run < runs && failure.empty(); ++run) {
        DWORD n = 0;
        FT_HANDLE h = nullptr;
        // n must be exactly 1, because index 0 is opened and then asked for its location: a second
        // device could be taken for the emulated chip.
        if (FT_CreateDeviceInfoList(&n) != FT_OK || n != 1 || FT_Open(0, &h) != FT_OK) {
            failure = "the emulated chip did not open";
            break;
        }
        std::string location;
        varnel::DeviceLocation(0, &location);
        const BoardRead before = ReadBoard(h);
        // Starting from what the chip holds keeps the fields not set below. The text pointers
        // copied with it are replaced by the texts buffers, which outlive the loop, while before
        // ends with each run.
        record = before.data;
        record.Signature2 = 0xFFFFFFFF;
        record.Version = 2;
        // A new serial each run: each programming re-enumerates the chip.
        std::snprintf(texts[3], FT_TEXT_BUFFER_SIZE, "FT%06d", run + 1);
        record.Manufacturer = texts[0];
        record.ManufacturerId = texts[1];
        record.Description = texts[2];
        record.SerialNumber = texts[3];
        if (FT_EE_Program(h, &record) != FT_OK) {
            FT_Close(h);
            failure = "programming the emulated chip failed";
            break;
        }
        // The plain re-read is timed on the programming's handle before that handle goes to
        // VerifyWritten(). A difference of 2,500,000 ns is added as 2.5 ms.
        const std::int64_t r0 = MonoNs();
        const BoardRead again = ReadBoard(h);
        const std::int64_t r1 = MonoNs();
        if (!again.read) {
            FT_Close(h);
            failure = "the plain re-read failed";
            break;
        }
        plain.Add(static_cast<double>(r1 - r0) / 1e6);
        const std::int64_t v0 = MonoNs();
        const VerifyResult v = VerifyWritten(h, BoardAt(0, location), FT_DEVICE_232R, record);
        const std::int64_t v1 = MonoNs();
        if (v.failed || v.counterfeit) {
            failure = "verification failed: " + v.error;
            break;
        }
        row.samples.Add(static_cast<double>(v1 - v0) / 1e6);
    }
    // The real drivers are let go before the installed D2XX and serial drivers are cleared, and
    // the chip is unplugged last, when nothing here uses it any more.
    drivers = {};
    varnel::InstallD2xxDriver(nullptr);
    varnel::InstallSerialDriver(nullptr);
    api.remove(id);
    if (!failure.empty())
        return {Failed(row, failure)};
    row.reference = plain.Median();
    row.note = Fmt("reference: a plain re-read through the programming's handle, %.1f ms; verification reads "
                   "once more, resets the port and reads again where the board is back (FT232R, %d runs)",
                   plain.Median(), runs);
    return {row};
}

}  // namespace vbench
