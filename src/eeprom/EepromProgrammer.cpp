#include "eeprom/EepromProgrammer.h"

#include <cstring>

#include "codec/Texts.h"
#include "eeprom/EepromVerify.h"
#include "platform/clock.h"
#include "usb/EepromReader.h"

namespace {

// Blocks until the calendar clock has moved into its next whole second.
void WaitForNextSecond()
{
    varnel::Clock& clock = varnel::CurrentClock();
    constexpr std::int64_t kSecondNs = 1000000000;
    std::int64_t intoSecond = clock.NowNs() % kSecondNs;
    if (intoSecond < 0)
        intoSecond += kSecondNs;
    clock.SleepUntilNs(clock.MonotonicNs() + (kSecondNs - intoSecond));
}

// The serial of the current second, cut to what the record's buffer holds.
std::string SerialOfNow(const std::string& prefix, std::int64_t second)
{
    std::string serial = SerialNumberFor(prefix, static_cast<std::uint32_t>(second));
    if (serial.size() > FT_TEXT_BUFFER_SIZE - 1)
        serial.resize(FT_TEXT_BUFFER_SIZE - 1);
    return serial;
}

}  // namespace

ProgramResult ProgramBoard(const BoardAt& board, const ProfileRecord& profile, const std::string& lastSerial,
                           SlotRecord& record, SlotProgress& progress, const std::string& loopbackPort)
{
    ProgramResult result;
    result.board.index = board.index;
    result.board.location = board.location;
    const std::string prefix = SerialPrefix(profile.manufacturerId);
    if (prefix != profile.manufacturerId)
        result.warnings.push_back("ManufacturerID \"" + varnel::CleanText(profile.manufacturerId) +
                                  "\": only its letters and digits start the serial number");
    varnel::Clock& clock = varnel::CurrentClock();
    std::int64_t from = clock.UnixTime();
    result.serial = SerialOfNow(prefix, from);
    // The ledger keeps serials apart across runs (and stations, with a
    // server), taking a later second's serial at once when this one is
    // taken; a ledger opened anew (a settings re-read) may not have seen
    // this run's last serial. A serial no ledger kept could be another
    // run's: not programmed, unless the settings allow it. Then two boards
    // of one run still never share a serial: a programming in the same
    // second as the last one waits for the next.
    if (!lastSerial.empty() && result.serial == lastSerial)
        ++from;
    switch (record.Reserve(from, prefix, result.serial, progress)) {
    case SerialReserved::InLedger:
        break;
    case SerialReserved::Refused:
        result.refused = true;
        return result;
    case SerialReserved::NotInLedger:
        result.serial = SerialOfNow(prefix, clock.UnixTime());
        while (!lastSerial.empty() && lastSerial == result.serial) {
            WaitForNextSecond();
            result.serial = SerialOfNow(prefix, clock.UnixTime());
        }
        break;
    }

    FT_HANDLE handle = nullptr;
    if (OpenBoard(board, &handle) != FT_OK) {
        result.openFailed = true;
        result.error = varnel::LastOpenError();
        record.NotProgrammed();
        return result;
    }
    NoteChip(handle, result.board);
    FT_DEVICE chip = FT_DEVICE_UNKNOWN;
    {
        DWORD id = 0;
        char chipSerial[16] = {}, chipDescription[64] = {};
        if (FT_GetDeviceInfo(handle, &chip, &id, chipSerial, chipDescription, nullptr) != FT_OK)
            chip = FT_DEVICE_UNKNOWN;
    }
    char manufacturer[FT_TEXT_BUFFER_SIZE]{}, manufacturerId[FT_TEXT_BUFFER_SIZE]{};
    char description[FT_TEXT_BUFFER_SIZE]{}, serial[FT_TEXT_BUFFER_SIZE]{};
    varnel::CopyText(manufacturer, sizeof manufacturer, profile.manufacturer);
    varnel::CopyText(manufacturerId, sizeof manufacturerId, profile.manufacturerId);
    varnel::CopyText(description, sizeof description, profile.description);
    std::memcpy(serial, result.serial.data(), result.serial.size());
    FT_PROGRAM_DATA data = profile.data;
    data.Manufacturer = manufacturer;
    data.ManufacturerId = manufacturerId;
    data.Description = description;
    data.SerialNumber = serial;
    const FT_STATUS status = FT_EE_Program(handle, &data);
    if (status != FT_OK) {
        result.error = varnel::LastProgramError(handle);
        FT_Close(handle);
        return result;
    }
    VerifyResult verified = VerifyWritten(handle, board, chip, data, loopbackPort);
    result.ok = !verified.failed && !verified.counterfeit;
    result.counterfeit = verified.counterfeit;
    result.kept = verified.kept;
    result.differing = std::move(verified.fields);
    result.error = std::move(verified.error);
    for (std::string& note : verified.notes)
        result.warnings.push_back(std::move(note));
    return result;
}
