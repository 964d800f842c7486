// The window's production log: its rows from the module data, through the
// log's own format and appends (log/ProductionLog).
#include <cstdio>
#include <string>

#include "app/SDIMain.h"
#include "app/texts.h"
#include "app/widgets.h"
#include "codec/Texts.h"
#include "platform/clock.h"
#include "log/ProductionLog.h"

// Builds production log rows from ProgramData and ResultFlags and appends them to the file at
// LogPath. WriteLogRow writes any pending header, stamps the date and passes each column to
// WriteLogField, which collects the text in m_pendingRow and appends the row as a whole once the
// last column arrives. A failed append becomes a warning line, shown in the memo at once or kept
// back while warnings are held.
void TSDIAppForm::logWarning(const std::string& line)
{
    if (m_holdingLogWarnings)
        m_heldLogWarnings.push_back(line);
    else
        appendMemoLine(line);
}

void TSDIAppForm::holdLogWarnings() { m_holdingLogWarnings = true; }

void TSDIAppForm::releaseLogWarnings()
{
    // Cleared before the loop, so a warning raised meanwhile goes straight to the memo and does
    // not grow the list being walked.
    m_holdingLogWarnings = false;
    for (const std::string& line : m_heldLogWarnings)
        appendMemoLine(line);
    m_heldLogWarnings.clear();
}

void TSDIAppForm::WriteLogField(const char* text, int width)
{
    productionlog::AppendField(m_pendingRow, text, width);
    // Width 3 is the last column: the row is complete.
    if (width == 3) {
        const std::string row = std::move(m_pendingRow) + productionlog::kLineEnd;
        // A moved-from string has unspecified contents, so it is emptied before the next row.
        m_pendingRow.clear();
        if (std::string why; !productionlog::AppendWhole(LogPath, row, why))
            logWarning(productionlog::NotWritten(LogPath, why));
    }
}

void TSDIAppForm::MakeLogDate() { LogDateText = productionlog::DateText(varnel::CurrentClock().UtcNow()); }

void TSDIAppForm::WriteLogHeader()
{
    if (ResultFlags.HeaderPending != 1)
        return;
    if (std::string why; !productionlog::AppendWhole(LogPath, productionlog::HeaderBlock(), why))
        logWarning(productionlog::NotWritten(LogPath, why));
    // Not retried, also after a failure.
    ResultFlags.HeaderPending = 0;
}

void TSDIAppForm::WriteLogRow(bool passed, bool testRow)
{
    // Only the value 1 counts as OK; any other value gives X.
    auto mark = [](std::uint8_t ok) { return ok == 1 ? "OK" : "X"; };
    productionlog::RowFields f;
    f.passed = passed;
    f.serial = ProgramData.SerialNumber;
    f.manufacturer = ProgramData.Manufacturer;
    f.description = ProgramData.Description;
    f.vid = ProgramData.VendorId;
    f.pid = ProgramData.ProductId;
    f.eeprom = testRow ? "NA" : mark(ResultFlags.EepromOk);
    if (testRow) {
        f.dtr = mark(ResultFlags.DtrOk);
        f.rts = mark(ResultFlags.RtsOk);
        f.cts = mark(ResultFlags.CtsOk);
        f.dsr = mark(ResultFlags.DsrOk);
        f.rx300 = mark(ResultFlags.RxTx300Ok);
        f.rx115200 = mark(ResultFlags.RxTx115200Ok);
    }

    // The header must reach the file before the row does, and MakeLogDate must set LogDateText
    // before it is copied below.
    WriteLogHeader();
    MakeLogDate();
    f.date = LogDateText;

    productionlog::Columns columns;
    productionlog::MakeColumns(f, columns);
    // Drops what an unfinished row may have left, which would otherwise lead this one.
    m_pendingRow.clear();
    for (const productionlog::Column& c : columns.column)
        WriteLogField(c.text, c.width);
}

void TSDIAppForm::ExitBtnClick(QObject*)
{
    OpenDialog1->Filter = "Log file|*.log|All Files|*.*";
    OpenDialog1->InitialDir = QString::fromLocal8Bit(LogDir.c_str());
    // A new name takes effect at once; the next row creates the file.
    OpenDialog1->FileMustExist = false;
    if (OpenDialog1->Execute(this)) {
        LogPath = OpenDialog1->FileName.toLocal8Bit().toStdString();
        LogDir = FolderOf(LogPath);
    }
    // Also runs after a cancelled dialog, when LogPath is unchanged.
    showPathPanel(StatusBar3, "Log: ", LogPath);
}
