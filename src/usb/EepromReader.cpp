/*
 * Asks a D2XX device for its EEPROM record, USB IDs and chip type and turns the answers into plain
 * values. ReadBoardAt and ChipTypeAt open the board themselves and close it again before
 * returning; ReadBoard and NoteChip borrow a handle their caller has open and leave it open. A
 * failed open shows as a flag with a reason from ReadBoardAt, but as a text in place of the name
 * from ChipTypeAt.
 */
#include "usb/EepromReader.h"

#include <cstdio>

#include "codec/Texts.h"

BoardRead ReadBoard(FT_HANDLE handle)
{
    BoardRead out;
    char manufacturer[FT_TEXT_BUFFER_SIZE]{};
    char manufacturerId[FT_TEXT_BUFFER_SIZE]{};
    char description[FT_TEXT_BUFFER_SIZE]{};
    char serial[FT_TEXT_BUFFER_SIZE]{};
    FT_PROGRAM_DATA& record = out.data;
    // The driver checks both signatures and the version before it fills the record, so they are
    // set ahead of the call.
    record.Signature1 = 0x00000000;
    record.Signature2 = 0xFFFFFFFF;
    record.Version = 2;
    record.Manufacturer = manufacturer;
    record.ManufacturerId = manufacturerId;
    record.Description = description;
    record.SerialNumber = serial;
    out.read = FT_EE_Read(handle, &record) == FT_OK;
    // The buffers are ours: whatever the driver wrote, they end in a zero
    // byte, and a board's control characters reach no label or log row.
    for (char* text : {manufacturer, manufacturerId, description, serial}) {
        text[FT_TEXT_BUFFER_SIZE - 1] = '\0';
        varnel::CleanText(text);
    }
    out.manufacturer = manufacturer;
    out.manufacturerId = manufacturerId;
    out.description = description;
    out.serial = serial;
    // The buffers end with this call; the texts were copied above, and a pointer kept in the
    // record would dangle.
    record.Manufacturer = record.ManufacturerId = record.Description = record.SerialNumber = nullptr;
    out.vid = record.VendorId;
    out.pid = record.ProductId;
    return out;
}

BoardRead ReadBoardAt(const BoardAt& board)
{
    FT_HANDLE handle = nullptr;
    if (OpenBoard(board, &handle) != FT_OK) {
        BoardRead out;
        out.opened = false;
        out.openError = varnel::LastOpenError();
        return out;
    }
    BoardRead out = ReadBoard(handle);
    FT_Close(handle);
    return out;
}

// When the device gives no information, board keeps the values it had.
void NoteChip(FT_HANDLE handle, BoardSeen& board)
{
    FT_DEVICE type = 0;
    DWORD id = 0;
    char serial[16] = {};
    char description[64] = {};
    if (FT_GetDeviceInfo(handle, &type, &id, serial, description, nullptr) == FT_OK) {
        board.chip = ChipTypeName(type);
        // The vendor ID is the upper half: 0x04036001 splits into 0x0403 and 0x6001.
        board.vid = static_cast<int>(id >> 16);
        board.pid = static_cast<int>(id & 0xFFFF);
    }
}

std::string ChipTypeAt(const BoardAt& board)
{
    FT_HANDLE handle = nullptr;
    if (OpenBoard(board, &handle) != FT_OK)
        return "FT Open failed";
    FT_DEVICE type = 0;
    DWORD id = 0;
    char serial[16] = {};
    char description[64] = {};
    std::string name = FT_GetDeviceInfo(handle, &type, &id, serial, description, nullptr) != FT_OK
                           ? "FT GetDeviceType FAILED!"
                           : ChipTypeName(type);
    FT_Close(handle);
    return name;
}

std::string ChipTypeName(FT_DEVICE type)
{
    switch (type) {
    case FT_DEVICE_BM: return "FT232BM";
    case FT_DEVICE_AM: return "FT232AM";
    case FT_DEVICE_100AX: return "FT100AX";
    case FT_DEVICE_2232C: return "FT2232C";
    case FT_DEVICE_232R: return "FT232R";
    default: {
        char text[32];
        // Eight hex digits, padded with zeros: 0x1F gives "Unknown 0000001F".
        std::snprintf(text, sizeof text, "Unknown %08X", static_cast<unsigned>(type));
        return text;
    }
    }
}
