// EEPROM programming from the profile, with a fresh serial number per board.
#include <QCheckBox>

#include <algorithm>
#include <cstring>
#include <string>

#include "app/SDIMain.h"
#include "app/widgets.h"
#include "codec/Texts.h"
#include "platform/clock.h"

namespace {

constexpr const char* kProgrammingStep = "Programming EEPROM";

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

// What of the manufacturer ID may stand in a serial number: ASCII letters and
// digits. Hosts name ports and device paths after the serial, and a byte that
// is not ASCII would reach the board's UTF-16 descriptor as another character
// than the log and the ledger show.
std::string SerialPrefix(const char* id)
{
    std::string out;
    for (const char* p = id; *p; ++p) {
        const char c = *p;
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            out += c;
    }
    return out;
}

}  // namespace

std::string TSDIAppForm::serialNumberFor(const std::string& prefix, std::uint32_t second)
{
    static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    char digits[7];
    for (int place = 5; place >= 0; --place) {
        digits[place] = kDigits[second % 36];
        second /= 36;
    }
    digits[6] = '\0';
    return prefix + digits;
}

std::string TSDIAppForm::serialNumberFor(std::uint32_t second)
{
    return serialNumberFor(SerialPrefix(ManufacturerIdText), second);
}

void TSDIAppForm::MakeSerialNumber()
{
    // The ID is at most 4 characters from the profile, but a read-back may
    // have left up to 79 in its buffer: never write past the serial's buffer.
    const std::string serial = serialNumberFor(varnel::CurrentClock().UnixTime());
    const std::size_t n = std::min(serial.size(), sizeof SerialNumberText - 1);
    std::memcpy(SerialNumberText, serial.data(), n);
    SerialNumberText[n] = '\0';
}

bool TSDIAppForm::ProgramDeviceEeprom()
{
    m_programError.clear();
    m_programRefused = false;
    LoadProfile();
    if (SerialPrefix(ManufacturerIdText) != ManufacturerIdText)
        logWarning("ManufacturerID \"" + varnel::CleanText(std::string(ManufacturerIdText)) +
                   "\": only its letters and digits start the serial number");
    MakeSerialNumber();
    // The ledger keeps serials apart across runs (and stations, with a
    // server), taking a later second's serial at once when this one is
    // taken. A serial no ledger kept could be another run's: not programmed,
    // unless the settings allow it. Then two boards of one run still never
    // share a serial: a programming in the same second as the last one waits
    // for the next.
    switch (reserveSerial()) {
    case SerialReserved::InLedger:
        break;
    case SerialReserved::Refused:
        m_programRefused = true;
        return false;
    case SerialReserved::NotInLedger:
        while (!m_lastProgrammedSerial.empty() && m_lastProgrammedSerial == SerialNumberText) {
            WaitForNextSecond();
            MakeSerialNumber();
        }
        break;
    }

    FT_HANDLE handle = nullptr;
    if (FT_Open(DeviceIndex, &handle) != FT_OK) {
        ResultFlags.OpenFailed = 1;
        serialNotProgrammed();
        return false;
    }
    ResultFlags.OpenFailed = 0;
    noteBoardChip(handle);
    const FT_STATUS status = FT_EE_Program(handle, &ProgramData);
    m_programError = status == FT_OK ? std::string() : varnel::LastProgramError();
    // Also after a failure: the device may hold part of the record.
    m_lastProgrammedSerial = SerialNumberText;
    ResultFlags.EepromOk = status == FT_OK ? 1 : 0;
    FT_Close(handle);
    return status == FT_OK;
}

void TSDIAppForm::writeClick(QObject*)
{
    OperationGuard guard(*this);
    if (!guard.Acquired())
        return;

    MessageLine = kProgrammingStep;
    processMessages();

    if (!CheckBox2->isChecked()) {
        appendMemoLine("Click EEPROM box to enable EEPROM programming");
    } else {
        beginResult();
        StatusBar->SetPanelText("Program Started");
        StatusBar2->SetPanelText("Busy...");
        setBanner(kProgrammingStep, BannerColor::Lime);

        // The progress line is composed here: a pump above may have posted
        // another operation's line into MessageLine meanwhile. A row that
        // cannot be written is reported after the verdict line.
        holdLogWarnings();
        if (ProgramDeviceEeprom()) {
            JustProgrammed = 1;
            // Logged before the pump in PostMessageLine: a discovery pass let
            // through there reads every device into the shared text buffers.
            WriteLogRow(true, false);
            storeResult(Outcome::Pass, false);
            const std::string line = std::string(kProgrammingStep) + "... OK";
            MessageLine = line;
            PostMessageLine();
            releaseLogWarnings();
            StatusBar->SetPanelText(QString::fromLocal8Bit(line.c_str()));
        } else {
            // A refusal touched no device: OpenFailed may still be an earlier run's.
            if (m_programRefused) {
                StatusBar->SetPanelText("Serial ledger not writable");  // no row, and no store to hold a record
            } else if (ResultFlags.OpenFailed == 1) {
                StatusBar->SetPanelText("COM port error");
                storeResult(Outcome::Error, false);
            } else {
                WriteLogRow(false, false);
                storeResult(Outcome::Fail, false);
            }
            MessageLine = std::string(kProgrammingStep) + "... ERROR";
            if (!m_programRefused && ResultFlags.OpenFailed != 1 && !m_programError.empty())
                MessageLine += ": " + varnel::CleanText(m_programError);
            PostMessageLine();
            releaseLogWarnings();
            StatusBar2->SetPanelText(QString());
            setBanner("Programming failed", BannerColor::Red);
        }
    }

    processMessages();
    CheckBox2->setChecked(false);
}
