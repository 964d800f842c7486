/*
 * Compares the EEPROM record a board gives back with the record written to it, and turns the
 * result into a verdict. EepromDifferences first brings the written record into the form the chip
 * stores, so that a text cut to fit does not count as a difference. VerifyWritten runs that
 * comparison on the programming's handle and, where the port can be reset, again on a newly opened
 * one. A differing field means counterfeit, while a board that cannot be read, reset or reopened
 * means failed. The parity loopback comes last and only after the fields agreed.
 */
#include "eeprom/EepromVerify.h"

#include <cstddef>
#include <cstring>
#include <optional>

#include "codec/EepromImage.h"
#include "codec/Texts.h"
#include "eeprom/ParityLoopback.h"
#include "platform/clock.h"

namespace {

struct Field {
    const char* name;
    std::size_t offset, size;
};

// The reported name is the member's own name turned into a string, so renaming a member changes
// what the error lines show.
#define VARNEL_FIELD(f) Field{#f, offsetof(FT_PROGRAM_DATA, f), sizeof(FT_PROGRAM_DATA::f)}
// The record's values, texts apart, in its order.
constexpr Field kFields[] = {
    VARNEL_FIELD(VendorId),        VARNEL_FIELD(ProductId),      VARNEL_FIELD(MaxPower),
    VARNEL_FIELD(PnP),             VARNEL_FIELD(SelfPowered),    VARNEL_FIELD(RemoteWakeup),
    VARNEL_FIELD(Rev4),            VARNEL_FIELD(IsoIn),          VARNEL_FIELD(IsoOut),
    VARNEL_FIELD(PullDownEnable),  VARNEL_FIELD(SerNumEnable),   VARNEL_FIELD(USBVersionEnable),
    VARNEL_FIELD(USBVersion),      VARNEL_FIELD(Rev5),           VARNEL_FIELD(IsoInA),
    VARNEL_FIELD(IsoInB),          VARNEL_FIELD(IsoOutA),        VARNEL_FIELD(IsoOutB),
    VARNEL_FIELD(PullDownEnable5), VARNEL_FIELD(SerNumEnable5),  VARNEL_FIELD(USBVersionEnable5),
    VARNEL_FIELD(USBVersion5),     VARNEL_FIELD(AIsHighCurrent), VARNEL_FIELD(BIsHighCurrent),
    VARNEL_FIELD(IFAIsFifo),       VARNEL_FIELD(IFAIsFifoTar),   VARNEL_FIELD(IFAIsFastSer),
    VARNEL_FIELD(AIsVCP),          VARNEL_FIELD(IFBIsFifo),      VARNEL_FIELD(IFBIsFifoTar),
    VARNEL_FIELD(IFBIsFastSer),    VARNEL_FIELD(BIsVCP),         VARNEL_FIELD(UseExtOsc),
    VARNEL_FIELD(HighDriveIOs),    VARNEL_FIELD(EndpointSize),   VARNEL_FIELD(PullDownEnableR),
    VARNEL_FIELD(SerNumEnableR),   VARNEL_FIELD(InvertTXD),      VARNEL_FIELD(InvertRXD),
    VARNEL_FIELD(InvertRTS),       VARNEL_FIELD(InvertCTS),      VARNEL_FIELD(InvertDTR),
    VARNEL_FIELD(InvertDSR),       VARNEL_FIELD(InvertDCD),      VARNEL_FIELD(InvertRI),
    VARNEL_FIELD(Cbus0),           VARNEL_FIELD(Cbus1),          VARNEL_FIELD(Cbus2),
    VARNEL_FIELD(Cbus3),           VARNEL_FIELD(Cbus4),          VARNEL_FIELD(RIsVCP),
};
#undef VARNEL_FIELD

// A record with its texts in buffers of its own.
struct OwnedRecord {
    FT_PROGRAM_DATA data{};
    char texts[4][FT_TEXT_BUFFER_SIZE]{};
    OwnedRecord() { Point(); }
    // Copying from brings along pointers to the caller's buffers, so Point() must run afterwards.
    // An implicit copy of an OwnedRecord does not do this: its pointers would still lead into the
    // source's texts, so build a new one instead of copying.
    OwnedRecord(const FT_PROGRAM_DATA& from, const char* const given[4]) : data(from)
    {
        for (int i = 0; i < 4; ++i)
            varnel::CopyText(texts[i], FT_TEXT_BUFFER_SIZE, given[i] ? given[i] : "");
        Point();
    }
    // The order manufacturer, manufacturer ID, description, serial is shared with the text arrays
    // in EepromDifferences, which picks texts 0, 2 and 3 by number.
    void Point()
    {
        data.Manufacturer = texts[0];
        data.ManufacturerId = texts[1];
        data.Description = texts[2];
        data.SerialNumber = texts[3];
    }
};

}  // namespace

// ManufacturerId has no comparison of its own here. It only goes into the images whose checksums
// are compared at the end.
std::vector<std::string> EepromDifferences(FT_DEVICE chip, const FT_PROGRAM_DATA& written, const BoardRead& read)
{
    if (!read.read)
        return {"EEPROM read"};
    const char* writtenTexts[4] = {written.Manufacturer, written.ManufacturerId, written.Description,
                                   written.SerialNumber};
    OwnedRecord expected(written, writtenTexts);
    // What the chip should hold: the record through the codec and back, as a
    // read of a good chip gives it.
    std::optional<varnel::EepromWords> image;
    // Where the codec has no image for the chip, or cannot encode the record, image stays empty:
    // the record is then compared as it was written and the checksum step is skipped.
    if (varnel::EepromImageWords(chip) > 0) {
        image = varnel::EncodeEepromImage(chip, expected.data);
        if (image)
            varnel::DecodeEepromImage(chip, *image, expected.data);
    }
    // Cleaned only after the encoding, so the image and its checksum come from the texts as
    // written.
    for (char* text : expected.texts)
        varnel::CleanText(text);

    std::vector<std::string> differ;
    // Viewing both records as bytes lets one loop compare WORD and UCHAR fields. A memcmp of the
    // whole structure would not do, since it would also compare the text pointers, which differ
    // between any two records.
    const auto* want = reinterpret_cast<const unsigned char*>(&expected.data);
    const auto* got = reinterpret_cast<const unsigned char*>(&read.data);
    for (const Field& f : kFields) {
        if (std::memcmp(want + f.offset, got + f.offset, f.size) != 0)
            differ.emplace_back(f.name);
        // The text comparisons hang on the ProductId entry. Without that entry in kFields they
        // would not run at all.
        if (f.offset == offsetof(FT_PROGRAM_DATA, ProductId)) {
            // The texts follow the IDs, as in the record.
            if (read.manufacturer != expected.texts[0])
                differ.emplace_back("Manufacturer");
            if (read.description != expected.texts[2])
                differ.emplace_back("Description");
            if (read.serial != expected.texts[3])
                differ.emplace_back("SerialNumber");
        }
    }
    if (image) {
        const char* readTexts[4] = {read.manufacturer.c_str(), read.manufacturerId.c_str(), read.description.c_str(),
                                    read.serial.c_str()};
        // The read texts are separate strings, while the encoder takes a record that points to its
        // texts, so they are joined in one here.
        const OwnedRecord back(read.data, readTexts);
        const auto readImage = varnel::EncodeEepromImage(chip, back.data, *image);
        const int user = varnel::EepromUserWords(chip);
        // A read record that cannot be encoded counts as a checksum difference, not as a match.
        if (!readImage || varnel::EepromChecksum(*readImage, user) != varnel::EepromChecksum(*image, user))
            differ.emplace_back("checksum");
    }
    return differ;
}

std::string JoinFields(const std::vector<std::string>& fields)
{
    std::string out;
    for (const std::string& f : fields)
        out += (out.empty() ? "" : ", ") + f;
    return out;
}

namespace {

// The board at `location` (by index where the driver names no places) once
// it is back on the bus, within kResetBackMs of the installed clock.
FT_STATUS OpenWhenBack(const BoardAt& board, const std::string& location, FT_HANDLE* handle)
{
    // The deadline is worked out in 64 bits: 5000 ms is 5,000,000,000 ns, more than a 32-bit int
    // holds.
    varnel::Clock& clock = varnel::CurrentClock();
    constexpr std::int64_t kPollNs = 50 * 1000000LL;
    const std::int64_t until = clock.MonotonicNs() + std::int64_t(kResetBackMs) * 1000000;
    // Each pass tries to open before it looks at the deadline, so there is at least one attempt,
    // and one more after the last sleep.
    for (;;) {
        FT_STATUS st = FT_DEVICE_NOT_FOUND;
        if (!location.empty()) {
            st = varnel::OpenDeviceAt(location, handle);
        } else {
            // The device list is built anew on each pass, and an index not yet in it leaves the
            // status at not found, so the polling goes on.
            DWORD n = 0;
            if (FT_CreateDeviceInfoList(&n) == FT_OK && static_cast<DWORD>(board.index) < n)
                st = FT_Open(board.index, handle);
        }
        if (st == FT_OK || clock.MonotonicNs() >= until)
            return st;
        // The last sleep is cut to the time left: with 20 ms to go it lasts 20 ms, not 50.
        clock.SleepUntilNs(std::min(until, clock.MonotonicNs() + kPollNs));
    }
}

}  // namespace

VerifyResult VerifyWritten(FT_HANDLE handle, const BoardAt& board, FT_DEVICE chip, const FT_PROGRAM_DATA& written,
                           const std::string& loopbackPort)
{
    VerifyResult v;
    // Last, on a board whose EEPROM kept the write: its UART with parity.
    auto loopback = [&](FT_HANDLE h) {
        if (loopbackPort.empty())
            return;
        const LoopbackResult loop = ParityLoopback(h, loopbackPort);
        // A loop that did not run leaves the verdict alone. One that ran and failed sets failed
        // while kept stays true, because the EEPROM itself did hold the record.
        if (!loop.ran) {
            v.notes.push_back("8E1 loopback not run: " + loop.why);
        } else if (!loop.passed) {
            v.failed = true;
            v.error = loop.why;
        }
    };
    // The location is looked up before anything can take the board off the bus. Afterwards the
    // same index could belong to another board.
    std::string location = board.location;
    if (location.empty())
        varnel::DeviceLocation(board.index, &location);

    BoardRead first = ReadBoard(handle);
    if (!first.read) {
        // A driver that re-enumerates the chip after writing (to show its new
        // descriptors) leaves the handle dead: the board is read where it is back.
        FT_Close(handle);
        handle = nullptr;
        if (OpenWhenBack(board, location, &handle) != FT_OK) {
            v.failed = true;
            v.error = "the board did not come back after programming";
            return v;
        }
        first = ReadBoard(handle);
    }
    if (!first.read) {
        // Nothing read is no evidence of a clone: the write stays unconfirmed.
        FT_Close(handle);
        v.failed = true;
        v.error = "the EEPROM could not be read back";
        return v;
    }
    // Compared before the reset, so a chip that already shows other values is reported without
    // cycling its port.
    v.fields = EepromDifferences(chip, written, first);
    if (!v.fields.empty()) {
        // The driver said the write went through: a chip that does not show
        // it now only pretended to take it.
        FT_Close(handle);
        v.counterfeit = true;
        v.error = "EEPROM differs from what was written: " + JoinFields(v.fields);
        return v;
    }

    const FT_STATUS reset = varnel::CycleDevicePort(handle);
    // Without a reset the first read decides, and the note tells the operator that the check was
    // the weaker one. The handle is still open here and serves the loopback.
    if (reset == FT_NOT_SUPPORTED) {
        v.kept = true;
        v.notes.push_back("EEPROM verified by a re-read only: the port could not be reset");
        loopback(handle);
        FT_Close(handle);  // a driver without the reset may not have closed it
        return v;
    }
    if (reset != FT_OK) {
        v.failed = true;
        v.error = "the port reset after writing failed";
        return v;
    }
    FT_HANDLE again = nullptr;
    if (OpenWhenBack(board, location, &again) != FT_OK) {
        v.failed = true;
        v.error = "the board did not come back after its port reset";
        return v;
    }
    const BoardRead second = ReadBoard(again);
    FT_DEVICE type = chip;
    DWORD id = 0;
    char serial[16] = {}, description[64] = {};
    // When the driver gives no device info, typed is false and the chip type is left out of the
    // verdict.
    const bool typed = FT_GetDeviceInfo(again, &type, &id, serial, description, nullptr) == FT_OK;
    if (!second.read) {
        FT_Close(again);
        v.failed = true;
        v.error = "the EEPROM could not be read back after the port reset";
        return v;
    }
    v.fields = EepromDifferences(chip, written, second);
    // A changed type is put in front, so it leads the error line even when other fields differ
    // too.
    if (typed && chip != FT_DEVICE_UNKNOWN && type != chip)
        v.fields.insert(v.fields.begin(), "ChipType");
    if (!v.fields.empty()) {
        v.counterfeit = true;
        v.error = "EEPROM differs after reset: " + JoinFields(v.fields);
    } else {
        v.kept = true;
        loopback(again);
    }
    FT_Close(again);
    return v;
}
