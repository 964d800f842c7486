// The USB side of the simulated bench: boards on the bus, their EEPROM, and
// the D2XX calls on them.
#include "sim/BenchUsb.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "codec/Texts.h"
#include "sim/BenchImpl.h"

namespace varnel::sim {

namespace {

// A null record fails the first test, so callers may pass the pointer they were given without
// checking it themselves. The three values are what the D2XX header must hold for a version 2
// record.
bool ValidHeader(const FT_PROGRAM_DATA* d)
{
    return d && d->Signature1 == 0x00000000 && d->Signature2 == 0xFFFFFFFF && d->Version == 2;
}

// EEPROM storage of a board. A chip with a known layout keeps an image,
// written and read through the codec the real driver uses, so that what
// the chip cannot hold (long texts, odd power values, the manufacturer
// ID) comes back as a real chip gives it. config.eeprom always shows what
// a read gives. Other chips keep the record as programmed.
bool HasImage(const BoardRt& b) { return varnel::EepromImageWords(b.st.config.chipType) > 0; }

// Fills `contents` with what a read of the chip gives. An image chip is decoded into local text
// buffers, which are then copied into the strings; when the decoder refuses the image, `contents`
// is left as the caller passed it.
FT_STATUS LoadEeprom(const BoardRt& b, EepromContents& contents)
{
    if (!HasImage(b)) {
        contents = b.st.config.eeprom;
        return FT_OK;
    }
    char texts[4][FT_TEXT_BUFFER_SIZE] = {};
    FT_PROGRAM_DATA record = EepromContents::DefaultProfile().data;  // a valid header
    record.Manufacturer = texts[0];
    record.ManufacturerId = texts[1];
    record.Description = texts[2];
    record.SerialNumber = texts[3];
    if (!varnel::DecodeEepromImage(b.st.config.chipType, b.image, record))
        return FT_EEPROM_NOT_PROGRAMMED;
    contents.data = record;
    // The decoded record still points into `texts`, which ends with this call. The pointers are
    // cleared so that no copy of the contents carries a dangling one; the texts travel in the
    // strings below.
    contents.data.Manufacturer = contents.data.ManufacturerId = nullptr;
    contents.data.Description = contents.data.SerialNumber = nullptr;
    contents.manufacturer = texts[0];
    contents.manufacturerId = texts[1];
    contents.description = texts[2];
    contents.serialNumber = texts[3];
    return FT_OK;
}

// config.eeprom of an image chip: what a read gives, nothing for a blank chip.
void ShowEeprom(BoardRt& b)
{
    EepromContents e;
    if (LoadEeprom(b, e) == FT_OK)
        b.st.config.eeprom = std::move(e);
    else
        b.st.config.eeprom = EepromContents{};
}

// Writes `contents` to the board and brings config.eeprom in step with what a read then gives. A
// refused image changes neither the stored image nor config.eeprom, and `why` goes to the encoder
// for the reason.
FT_STATUS StoreEeprom(BoardRt& b, const EepromContents& contents, std::string* why = nullptr)
{
    if (!HasImage(b)) {
        b.st.config.eeprom = contents;
        return FT_OK;
    }
    char texts[4][FT_TEXT_BUFFER_SIZE];
    FT_PROGRAM_DATA record = contents.data;
    // Each call first points the record at its buffer and then fills that buffer, so the encoder
    // sees the strings through the record's own text pointers.
    CopyText(record.Manufacturer = texts[0], FT_TEXT_BUFFER_SIZE, contents.manufacturer);
    CopyText(record.ManufacturerId = texts[1], FT_TEXT_BUFFER_SIZE, contents.manufacturerId);
    CopyText(record.Description = texts[2], FT_TEXT_BUFFER_SIZE, contents.description);
    CopyText(record.SerialNumber = texts[3], FT_TEXT_BUFFER_SIZE, contents.serialNumber);
    auto image = varnel::EncodeEepromImage(b.st.config.chipType, record, b.image, why);
    if (!image)
        return FT_INVALID_PARAMETER;  // as the real driver: the texts do not fit, or a value cannot be stored
    // The image is replaced before ShowEeprom runs, because ShowEeprom decodes b.image. In the
    // other order config.eeprom would show the contents from before the write.
    b.image = std::move(*image);
    ShowEeprom(b);
    return FT_OK;
}

// A plugged chip starts with its image of the configured contents; contents
// it cannot hold leave it blank, as an unprogrammed chip.
void InitEeprom(BoardRt& b)
{
    if (!HasImage(b))
        return;
    b.image.clear();
    // The argument refers to the very record that StoreEeprom replaces through ShowEeprom. This
    // works because StoreEeprom no longer reads its `contents` once the image is encoded; keep it
    // so when changing that function.
    if (StoreEeprom(b, b.st.config.eeprom) != FT_OK) {
        // Every word gets all bits set, for the full length of this chip's image. ShowEeprom then
        // drops the configured contents from config.eeprom if the decoder does not accept such an
        // image.
        b.image.assign(static_cast<std::size_t>(varnel::EepromImageWords(b.st.config.chipType)), 0xFFFF);
        ShowEeprom(b);
    }
}

}  // namespace

// Ids start at 1 and a board sits in the slot below its id, so id 3 is boards[2]. Zero, negative
// ids and ids past the last board give null.
BoardRt* Bench::Impl::FindBoard(int id)
{
    if (id < 1 || id > static_cast<int>(boards.size()))
        return nullptr;
    return boards[static_cast<std::size_t>(id - 1)].get();
}

// For ids that must exist: a bad one throws instead of giving null, so callers use the reference
// without a test.
BoardRt& Bench::Impl::BoardAt(int id)
{
    BoardRt* b = FindBoard(id);
    if (!b)
        throw std::out_of_range("no simulated board " + std::to_string(id));
    return *b;
}

// The line format the device really runs at, which the faults may move away from what was set. At
// 9600 baud with a skew of 2.5 percent the rate is 9840; adding 0.5 before the cast rounds to the
// nearest whole rate.
Format Bench::Impl::DeviceFormat(const BoardRt& b)
{
    // A skewed UART runs off the rate it was set to.
    const double skewed = static_cast<double>(b.st.baud) * (1.0 + b.st.faults.baudSkewPercent / 100.0);
    return {static_cast<ULONG>(skewed + 0.5), b.st.wordLength, b.st.faults.parityIgnored ? UCHAR(0) : b.st.parity,
            b.st.stopBits};
}

// The firmware follows the device's format, skew included, unless it has a baud rate of its own.
// That rate replaces the skewed one, while word length, parity and stop bits still come from the
// device.
Format Bench::Impl::FirmwareFormat(const BoardRt& b)
{
    Format f = DeviceFormat(b);
    if (b.st.config.firmwareBaud != 0)
        f.baud = b.st.config.firmwareBaud;
    return f;
}

// Keeps the timed signal and the plain flag in the board's state in step. Changing one without the
// other would make snapshots disagree with what the wiring sees.
void Bench::Impl::SetBoardLine(BoardRt& b, bool dtrLine, bool on, std::int64_t now)
{
    (dtrLine ? b.dtr : b.rts).Set(on, now);
    (dtrLine ? b.st.dtr : b.st.rts) = on;
}

// Adds a board and returns its id. The location is checked before anything is built, so the
// exception leaves the bench as it was. Boards are held by pointer, so a BoardRt reference stays
// good when the vector grows here.
int Bench::Impl::Plug(BoardConfig config, const std::string& at)
{
    const int id = static_cast<int>(boards.size()) + 1;
    const std::string location = at.empty() ? DefaultLocation(id) : at;
    if (PluggedAt(location))
        throw std::invalid_argument("a simulated board already sits at " + location);
    auto b = std::make_unique<BoardRt>();
    b->st.id = id;
    b->st.config = std::move(config);
    b->st.location = location;
    InitEeprom(*b);
    boards.push_back(std::move(b));
    PostEvent(true, location);
    Notify();
    return id;
}

// Board 1 gets "1-2", board 3 gets "1-4": the port number is one above the id.
std::string Bench::Impl::DefaultLocation(int id) const { return "1-" + std::to_string(id + 1); }

// An unplugged board keeps its last location, so the plugged flag has to be tested too; otherwise
// a board that is gone would block its old place for others.
BoardRt* Bench::Impl::PluggedAt(const std::string& location)
{
    for (auto& b : boards)
        if (b->st.plugged && b->st.location == location)
            return b.get();
    return nullptr;
}

// Moves a board, an empty text meaning its default place. The place must be free of other plugged
// boards even when this one is unplugged; finding the board itself there is no conflict.
void Bench::Impl::SetLocation(BoardRt& b, const std::string& location)
{
    const std::string where = location.empty() ? DefaultLocation(b.st.id) : location;
    if (BoardRt* there = PluggedAt(where); there && there != &b)
        throw std::invalid_argument("a simulated board already sits at " + where);
    // A plugged board that changes place looks like a removal followed by an arrival, in that
    // order. Setting the place it already has posts nothing.
    if (b.st.plugged && b.st.location != where) {
        PostEvent(false, b.st.location);
        PostEvent(true, where);
    }
    b.st.location = where;
}

// Takes a board off the bus as of time `at`; a second call does nothing. Open handles stay in
// usbHandles, and later calls on them fail in Use because the board is no longer plugged.
void Bench::Impl::DoUnplug(BoardRt& b, std::int64_t at)
{
    if (!b.st.plugged)
        return;
    b.st.plugged = false;
    b.st.open = false;
    // Both unplug faults are spent here and set back to -1, so that the board does not drop off
    // again by the same setting if it returns.
    b.st.faults.unplugAfterOps = -1;
    b.st.faults.unplugAtMs = -1;
    SetBoardLine(b, true, false, at);
    SetBoardLine(b, false, false, at);
    b.rx.clear();
    PostEvent(false, b.st.location);
    Notify();
}

std::vector<int> Bench::Impl::Plugged() const
{
    std::vector<int> ids;
    for (const auto& b : boards)
        if (b->st.plugged)
            ids.push_back(b->st.id);
    return ids;
}

// Resolves a handle for the call `name`, recording it on the board.
// Null with `status` set when the call must fail.
BoardRt* Bench::Impl::Use(FT_HANDLE h, const char* name, bool transfer, FT_STATUS& status)
{
    // Brings the bench up to the present first, so that the checks below judge the call by the
    // board's state now and not at the previous call.
    Advance();
    auto it = usbHandles.find(reinterpret_cast<std::uintptr_t>(h));
    if (!h || it == usbHandles.end()) {
        status = FT_INVALID_HANDLE;
        return nullptr;
    }
    BoardRt& b = BoardAt(it->second.board);
    // Recorded before the closed and plugged tests, so calls that fail on a closed handle or a
    // missing board still appear in the list.
    b.st.calls.emplace_back(name);
    if (it->second.closed) {
        status = FT_INVALID_HANDLE;
        return nullptr;
    }
    // A count of 0 means the board goes before this call takes effect, where Done removes it after
    // a call has been served.
    if (b.st.plugged && b.st.faults.unplugAfterOps == 0)
        DoUnplug(b, Now());
    if (!b.st.plugged) {
        status = transfer ? FT_IO_ERROR : FT_DEVICE_NOT_FOUND;
        return nullptr;
    }
    status = FT_OK;
    return &b;
}

// Counts a call that reached a plugged board, for the unplug-after-k fault.
FT_STATUS Bench::Impl::Done(BoardRt& b, FT_STATUS status)
{
    // With a count of 2, the first call leaves 1 and the second reaches 0 and unplugs the board,
    // yet still returns its own status. Calls refused for bad arguments count too, since they also
    // return through Done. The reference reads -1 after DoUnplug.
    int& left = b.st.faults.unplugAfterOps;
    if (b.st.plugged && left > 0 && --left == 0)
        DoUnplug(b, Now());
    return status;
}

// Freezes the list of plugged boards that Open and GetLocation index into. Boards plugged later
// get no index until the next call.
FT_STATUS Bench::Impl::CreateDeviceInfoList(DWORD* n)
{
    Advance();
    ComeBack();
    if (!n)
        return FT_INVALID_PARAMETER;
    // The fault returns before deviceList is touched, so indexes from an earlier successful list
    // keep their meaning.
    if (createListFails) {
        *n = 0;
        return FT_OTHER_ERROR;
    }
    deviceList = Plugged();
    listed = true;
    *n = static_cast<DWORD>(deviceList.size());
    return FT_OK;
}

FT_STATUS Bench::Impl::Open(int index, FT_HANDLE* h)
{
    Advance();
    ComeBack();
    if (!h)
        return FT_INVALID_PARAMETER;
    *h = nullptr;
    // Before the first list was made, the index counts the boards plugged now. Afterwards it
    // counts the frozen list, and a listed board that has since gone is turned down in OpenBoard.
    const std::vector<int> list = listed ? deviceList : Plugged();
    if (index < 0 || index >= static_cast<int>(list.size()))
        return FT_DEVICE_NOT_FOUND;
    return OpenBoard(BoardAt(list[static_cast<std::size_t>(index)]), h);
}

FT_STATUS Bench::Impl::GetLocation(int index, std::string* location)
{
    Advance();
    ComeBack();
    if (!location)
        return FT_INVALID_PARAMETER;
    // Emptied before the index is checked, so a bad index leaves an empty text and not an old
    // location.
    location->clear();
    const std::vector<int> list = listed ? deviceList : Plugged();
    if (index < 0 || index >= static_cast<int>(list.size()))
        return FT_DEVICE_NOT_FOUND;
    *location = BoardAt(list[static_cast<std::size_t>(index)]).st.location;
    return FT_OK;
}

// The board there now, whatever the last list said.
FT_STATUS Bench::Impl::OpenByLocation(const std::string& location, FT_HANDLE* h)
{
    Advance();
    ComeBack();
    if (!h)
        return FT_INVALID_PARAMETER;
    *h = nullptr;
    BoardRt* b = PluggedAt(location);
    return b ? OpenBoard(*b, h) : FT_DEVICE_NOT_FOUND;
}

// Common end of Open and OpenByLocation. The attempt is recorded even when refused, but it does
// not pass through Done and so does not count for the unplug fault. One handle at a time may hold
// a board.
FT_STATUS Bench::Impl::OpenBoard(BoardRt& b, FT_HANDLE* h)
{
    b.st.calls.emplace_back("FT_Open");
    if (!b.st.plugged)
        return FT_DEVICE_NOT_FOUND;
    if (b.st.open || b.st.faults.heldElsewhere)
        return FT_DEVICE_NOT_OPENED;
    // Opening resets the chip's line as the drivers do: 9600 8N1, no flow
    // control, no time-outs, empty receive buffer.
    b.st.open = true;
    b.st.baud = 9600;
    b.st.wordLength = 8;
    b.st.stopBits = 0;
    b.st.parity = 0;
    b.st.flowControl = 0;
    b.st.readTimeoutMs = b.st.writeTimeoutMs = 0;
    b.rx.clear();
    *h = NewToken();
    // The entry stores the board's id, which BoardAt resolves again at each call. It starts open
    // and without an error text.
    usbHandles[reinterpret_cast<std::uintptr_t>(*h)] = {b.st.id, false, {}};
    Notify();
    return FT_OK;
}

// Closes the handle whatever state the board is in, and returns the error from Use when the board
// could not be reached. Closing a second time gives FT_INVALID_HANDLE.
FT_STATUS Bench::Impl::Close(FT_HANDLE h)
{
    FT_STATUS s;
    BoardRt* b = Use(h, "FT_Close", false, s);
    auto it = usbHandles.find(reinterpret_cast<std::uintptr_t>(h));
    if (it != usbHandles.end()) {
        it->second.closed = true;  // released even when the board is gone
        it->second.programError.clear();
        WakeSleepers();  // a read still waiting on the handle gives up
    }
    if (!b)
        return s;
    b->st.open = false;
    b->rx.clear();
    Notify();
    return Done(*b, FT_OK);
}

// Collects bytes until the count is full, the deadline passes or nothing more is due, sleeping in
// between with the lock released. If 4 of 10 bytes arrive within the time-out, the result is FT_OK
// with a count of 4.
FT_STATUS Bench::Impl::Read(Lock& lock, FT_HANDLE h, void* buffer, DWORD toRead, DWORD* got)
{
    if (got)
        *got = 0;
    FT_STATUS s;
    BoardRt* b = Use(h, "FT_Read", true, s);
    if (!b)
        return s;
    // A null buffer is accepted for a read of zero bytes, as nothing is then written through it.
    if (!got || (!buffer && toRead > 0))
        return Done(*b, FT_INVALID_PARAMETER);
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::int64_t start = Now();
    // A read time-out of 0 waits for the full count; when nothing more can
    // arrive, the read returns what is there rather than hang the station.
    const std::int64_t deadline =
        b->st.readTimeoutMs ? start + static_cast<std::int64_t>(b->st.readTimeoutMs) * kNsPerMs : kNever;
    DWORD have = 0;
    const auto handle = usbHandles.find(reinterpret_cast<std::uintptr_t>(h));  // entries stay
    for (;;) {
        // Runs again after each sleep, since the lock was free meanwhile: the line has moved on,
        // and another thread may have closed the handle or unplugged the board.
        Advance();
        if (handle->second.closed) {  // by another thread while this one slept
            *got = have;
            return FT_INVALID_HANDLE;
        }
        if (!b->st.plugged) {
            *got = have;
            return FT_IO_ERROR;
        }
        // Emptied before the deadline is tested, so bytes that are in by the deadline still count
        // for this read.
        while (have < toRead && !b->rx.empty()) {
            out[have++] = b->rx.front().value;
            b->rx.pop_front();
        }
        const std::int64_t now = Now();
        if (have == toRead || now >= deadline)
            break;
        const std::int64_t wake =
            std::min(deadline, NextWake({EpKind::Device, b->st.id}, toRead - have, deadline));
        // With no wake time left, or one that is not in the future, another round would hang or
        // spin, so the read ends with what it has.
        if (wake == kNever || wake <= now)
            break;
        SleepUnlocked(lock, wake);
    }
    *got = have;
    return Done(*b, FT_OK);
}

FT_STATUS Bench::Impl::Write(FT_HANDLE h, const void* buffer, DWORD toWrite, DWORD* done)
{
    if (done)
        *done = 0;
    FT_STATUS s;
    BoardRt* b = Use(h, "FT_Write", true, s);
    if (!b)
        return s;
    if (!done || (!buffer && toWrite > 0))
        return Done(*b, FT_INVALID_PARAMETER);
    // The chip takes the bytes at once (up to its cap); they leave on the
    // line at its rate.
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    const std::int64_t now = Now();
    const DWORD cap = b->st.faults.writeCap;
    // A cap of 0 means no limit. With a cap of 64, a write of 100 bytes takes 64 and still returns
    // FT_OK, so the caller has to look at the count.
    const DWORD take = cap != 0 && toWrite > cap ? cap : toWrite;
    for (DWORD i = 0; i < take; ++i)
        SendFromDevice(*b, in[i], now);
    // A thread asleep in Read chose its wake time before these bytes were sent, so it has to wake
    // and work it out again.
    if (take > 0)
        WakeSleepers();
    *done = take;
    return Done(*b, FT_OK);
}

FT_STATUS Bench::Impl::SetBaudRate(FT_HANDLE h, ULONG baud)
{
    FT_STATUS s;
    BoardRt* b = Use(h, "FT_SetBaudRate", false, s);
    if (!b)
        return s;
    // A refused rate leaves the old one in force. An accepted rate is stored as given; skew comes
    // in later, in DeviceFormat.
    if (baud < 183 || baud > 3000000)
        return Done(*b, FT_INVALID_BAUD_RATE);
    b->st.baud = baud;
    return Done(*b, FT_OK);
}

FT_STATUS Bench::Impl::SetDataCharacteristics(FT_HANDLE h, UCHAR bits, UCHAR stop, UCHAR parity)
{
    FT_STATUS s;
    BoardRt* b = Use(h, "FT_SetDataCharacteristics", false, s);
    if (!b)
        return s;
    // In D2XX codes, stop 0 is one stop bit and 2 is two, and parity runs from 0 (none) to 4
    // (space). All three are checked before one is stored, so a refusal changes nothing.
    if ((bits != 7 && bits != 8) || (stop != 0 && stop != 2) || parity > 4)
        return Done(*b, FT_INVALID_PARAMETER);
    b->st.wordLength = bits;
    b->st.stopBits = stop;
    b->st.parity = parity;
    return Done(*b, FT_OK);
}

// The two unnamed parameters, the XON and XOFF characters of the D2XX call, are ignored; the mode
// alone is kept.
FT_STATUS Bench::Impl::SetFlowControl(FT_HANDLE h, USHORT flow, UCHAR, UCHAR)
{
    FT_STATUS s;
    BoardRt* b = Use(h, "FT_SetFlowControl", false, s);
    if (!b)
        return s;
    b->st.flowControl = flow;
    return Done(*b, FT_OK);
}

FT_STATUS Bench::Impl::SetTimeouts(FT_HANDLE h, ULONG readMs, ULONG writeMs)
{
    FT_STATUS s;
    BoardRt* b = Use(h, "FT_SetTimeouts", false, s);
    if (!b)
        return s;
    // Read works out its deadline when it starts, so a new value does not change a read already
    // waiting.
    b->st.readTimeoutMs = readMs;
    b->st.writeTimeoutMs = writeMs;
    return Done(*b, FT_OK);
}

FT_STATUS Bench::Impl::SetLine(FT_HANDLE h, bool dtrLine, bool on)
{
    // One method stands for four driver calls, and the record must show the one that was meant:
    // dtrLine false with on true gives "FT_SetRts".
    const char* name = dtrLine ? (on ? "FT_SetDtr" : "FT_ClrDtr") : (on ? "FT_SetRts" : "FT_ClrRts");
    FT_STATUS s;
    BoardRt* b = Use(h, name, false, s);
    if (!b)
        return s;
    SetBoardLine(*b, dtrLine, on, Now());
    return Done(*b, FT_OK);
}

FT_STATUS Bench::Impl::GetModemStatus(FT_HANDLE h, ULONG* status)
{
    FT_STATUS s;
    BoardRt* b = Use(h, "FT_GetModemStatus", false, s);
    if (!b)
        return s;
    if (!status)
        return Done(*b, FT_INVALID_PARAMETER);
    *status = DeviceModemStatus(*b, Now());
    return Done(*b, FT_OK);
}

FT_STATUS Bench::Impl::EE_Read(FT_HANDLE h, FT_PROGRAM_DATA* d)
{
    FT_STATUS s;
    BoardRt* b = Use(h, "FT_EE_Read", false, s);
    if (!b)
        return s;
    if (!ValidHeader(d))
        return Done(*b, FT_INVALID_PARAMETER);
    if (b->st.faults.eeReadFails)
        return Done(*b, FT_EEPROM_READ_FAILED);
    EepromContents e;
    // A chip whose image cannot be decoded ends here with FT_EEPROM_NOT_PROGRAMMED, and the
    // caller's record is not touched.
    if (FT_STATUS ls = LoadEeprom(*b, e); ls != FT_OK)
        return Done(*b, ls);
    // Every field but the caller's header and text pointers comes from the chip.
    FT_PROGRAM_DATA filled = e.data;
    // The record is built aside and assigned whole. Without these lines the assignment would
    // replace the caller's text pointers with the null ones from LoadEeprom, and the copies below
    // would have nowhere to go.
    filled.Signature1 = d->Signature1;
    filled.Signature2 = d->Signature2;
    filled.Version = d->Version;
    filled.Manufacturer = d->Manufacturer;
    filled.ManufacturerId = d->ManufacturerId;
    filled.Description = d->Description;
    filled.SerialNumber = d->SerialNumber;
    *d = filled;
    // The size passed is fixed, so each of the caller's text buffers must hold FT_TEXT_BUFFER_SIZE
    // characters.
    CopyText(d->Manufacturer, FT_TEXT_BUFFER_SIZE, e.manufacturer);
    CopyText(d->ManufacturerId, FT_TEXT_BUFFER_SIZE, e.manufacturerId);
    CopyText(d->Description, FT_TEXT_BUFFER_SIZE, e.description);
    CopyText(d->SerialNumber, FT_TEXT_BUFFER_SIZE, e.serialNumber);
    return Done(*b, FT_OK);
}

FT_STATUS Bench::Impl::EE_Program(FT_HANDLE h, const FT_PROGRAM_DATA* d)
{
    // Cleared before the handle is resolved, so a call that fails early does not leave the reason
    // of an older one behind.
    lastProgramError.clear();
    FT_STATUS s;
    BoardRt* b = Use(h, "FT_EE_Program", false, s);
    if (!b)
        return s;
    // Use has accepted the handle, so the lookup finds its entry and does not create one.
    std::string& why = usbHandles[reinterpret_cast<std::uintptr_t>(h)].programError;
    why.clear();
    if (!ValidHeader(d) || !d->Manufacturer || !d->ManufacturerId || !d->Description || !d->SerialNumber)
        return Done(*b, FT_INVALID_PARAMETER);
    if (b->st.faults.eeProgramFails)
        return Done(*b, FT_EEPROM_WRITE_FAILED);
    EepromContents e;
    e.data = *d;
    e.data.Manufacturer = e.data.ManufacturerId = e.data.Description = e.data.SerialNumber = nullptr;
    e.manufacturer = TakeText(d->Manufacturer);
    e.manufacturerId = TakeText(d->ManufacturerId);
    e.description = TakeText(d->Description);
    e.serialNumber = TakeText(d->SerialNumber);
    // Must come before StoreEeprom, while the chip still holds its old contents. CloneAfterWrite
    // follows when the write was accepted.
    CloneBeforeWrite(*b);
    const FT_STATUS st = StoreEeprom(*b, e, &why);
    if (st == FT_OK)
        CloneAfterWrite(*b);
    lastProgramError = why;
    Notify();
    return Done(*b, st);
}

// Does not go through Use, so asking for the reason is neither recorded nor counted, and it still
// works when the board is gone. Unknown handles give an empty text, as do closed ones, because
// Close clears it.
std::string Bench::Impl::LastProgramError(FT_HANDLE h)
{
    const auto it = usbHandles.find(reinterpret_cast<std::uintptr_t>(h));
    return it == usbHandles.end() ? std::string() : it->second.programError;
}

// Each of `type` and `id` may be null when the caller does not want it. The IDs and texts come
// from the EEPROM, the type from the configured chip.
FT_STATUS Bench::Impl::GetDeviceInfo(FT_HANDLE h, FT_DEVICE* type, DWORD* id, char* serial16, char* description64)
{
    FT_STATUS s;
    BoardRt* b = Use(h, "FT_GetDeviceInfo", false, s);
    if (!b)
        return s;
    if (b->st.faults.getDeviceInfoFails)
        return Done(*b, FT_OTHER_ERROR);
    EepromContents e;
    LoadEeprom(*b, e);  // a blank chip: no IDs, no texts
    if (type)
        *type = b->st.config.chipType;
    // Vendor in the high word, product in the low one: 0x0403 and 0x6001 give 0x04036001.
    if (id)
        *id = (static_cast<DWORD>(e.data.VendorId) << 16) | e.data.ProductId;
    CopyText(serial16, 16, e.serialNumber);
    CopyText(description64, 64, e.description);
    return Done(*b, FT_OK);
}

// The count is up to date because Use has already advanced the bench; the bytes stay in the buffer
// for Read.
FT_STATUS Bench::Impl::GetQueueStatus(FT_HANDLE h, DWORD* rxBytes)
{
    FT_STATUS s;
    BoardRt* b = Use(h, "FT_GetQueueStatus", false, s);
    if (!b)
        return s;
    if (!rxBytes)
        return Done(*b, FT_INVALID_PARAMETER);
    *rxBytes = static_cast<DWORD>(b->rx.size());
    return Done(*b, FT_OK);
}

FT_STATUS Bench::Impl::SetLatencyTimer(FT_HANDLE h, UCHAR ms)
{
    FT_STATUS s;
    BoardRt* b = Use(h, "FT_SetLatencyTimer", false, s);
    if (!b)
        return s;
    // UCHAR cannot exceed 255, so the lower limit is the one that needs a test.
    if (ms < 1)  // the chip counts 1 to 255 ms
        return Done(*b, FT_INVALID_PARAMETER);
    b->st.latencyMs = ms;
    return Done(*b, FT_OK);
}

FT_STATUS Bench::Impl::GetLatencyTimer(FT_HANDLE h, UCHAR* ms)
{
    FT_STATUS s;
    BoardRt* b = Use(h, "FT_GetLatencyTimer", false, s);
    if (!b)
        return s;
    if (!ms)
        return Done(*b, FT_INVALID_PARAMETER);
    *ms = b->st.latencyMs;
    return Done(*b, FT_OK);
}

// The bench counts what its full receive buffer dropped, as a driver that
// keeps the buffer would.
FT_STATUS Bench::Impl::GetRxLost(FT_HANDLE h, std::uint64_t* lost)
{
    FT_STATUS s;
    BoardRt* b = Use(h, "GetRxLost", false, s);
    if (!b)
        return s;
    if (!lost)
        return Done(*b, FT_INVALID_PARAMETER);
    *lost = b->st.rxLost;
    return Done(*b, FT_OK);
}

}  // namespace varnel::sim
