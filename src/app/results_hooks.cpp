// What the station's operations hand to the results store: one record per
// programming or fixture test, the serial ledger before each programming,
// forwarding to the shared server, and the "Results" menu item.
#include "app/results_hooks.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QSqlQuery>
#include <QSysInfo>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "app/ResultsView.h"
#include "app/SDIMain.h"
#include "app/texts.h"
#include "app/widgets.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/inifile.h"
#include "results/forwarder.h"
#include "results/ledger.h"
#include "results/store.h"

using namespace varnel::results;

namespace {

QString Text(const std::string& s) { return QString::fromLocal8Bit(s.c_str()); }

// The station's clock, so that records and log rows tell the same time.
QString NowUtc()
{
    const std::int64_t ms = varnel::CurrentClock().NowNs() / 1000000;
    return IsoUtc(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
}

std::string LowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

StationIdentity StationIdentity::Read(const std::string& settingsPath)
{
    const varnel::TIniFile ini(settingsPath);
    StationIdentity id;
    id.station = Text(ini.ReadString("Station", "Name", ""));
    if (id.station.isEmpty())
        id.station = QSysInfo::machineHostName();
    id.operatorName = Text(ini.ReadString("Station", "Operator", ""));
    id.server = ServerSettings::FromIni(Text(ini.ReadString("Results", "Server", "")));
    return id;
}

QString ProfileSectionSha256(const std::string& settingsPath)
{
    // Read as the INI reader reads it: a regular file only, never a FIFO, and not a huge one.
    constexpr auto kMost = static_cast<std::size_t>(varnel::TIniFile::kMaxFileSize);
    std::string data;
    const int fd = varnel::OpenRegularFile(settingsPath, O_RDONLY);
    if (fd >= 0) {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && data.size() <= kMost)
            data.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        if (n < 0 || data.size() > kMost)
            data.clear();
    }
    std::istringstream in(data);
    std::string section;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        std::string bare = varnel::TrimBlanks(line);
        if (!bare.empty() && bare.back() == '\r')
            bare = varnel::TrimBlanks(bare.substr(0, bare.size() - 1));
        if (!bare.empty() && bare.front() == '[') {
            if (inside)
                break;
            inside = LowerAscii(bare) == "[ftdi]";
        }
        if (inside)
            section += line + '\n';
    }
    return Sha256Hex(QByteArray::fromStdString(section));
}

StationResults::StationResults(TSDIAppForm& form, QLabel* status)
    : QObject(&form), m_form(form), m_status(status)
{
}

StationResults::~StationResults() { delete view.data(); }

void StationResults::Sync()
{
    StationIdentity identity = StationIdentity::Read(SettingsPath);
    std::string folder = FolderOf(LogPath);
    const QString path = QDir::cleanPath(folder.empty() ? QDir::currentPath() : Text(folder));
    const bool newStore = !m_store || path != m_folder;
    if (newStore) {
        m_ledger.reset();
        m_store = std::make_unique<ResultStore>(path);
        m_folder = path;
    }
    if (newStore || !m_ledger || identity.station != m_identity.station ||
        identity.server.connection != m_identity.server.connection)
        m_ledger = std::make_unique<SerialLedger>(*m_store, identity.station, identity.server);
    if (!identity.server.warning.isEmpty() && identity.server.warning != m_identity.server.warning)
        m_form.appendMemoLine(identity.server.warning.toLocal8Bit().toStdString());
    m_identity = std::move(identity);

    // Forwarding runs on a thread of its own; it opens the store file there.
    const QString key = m_identity.server.IsSet() ? m_store->Path() + u'\n' + m_identity.server.connection : QString();
    if (key != m_forwarderKey) {
        m_forwarder.reset();
        m_forwarderKey = key;
        if (!key.isEmpty()) {
            m_forwarder = std::make_unique<ResultForwarder>(m_store->Path(), m_identity.server);
            connect(m_forwarder.get(), &ResultForwarder::statusChanged, this, &StationResults::ShowStatus);
            connect(m_forwarder.get(), &ResultForwarder::serialClash, this, [this](const QString& serial) {
                m_form.appendMemoLine("Serial " + serial.toLocal8Bit().toStdString() +
                                      " was also reserved by another station");
            });
        } else {
            ShowStatus(QString());
        }
    }
}

void StationResults::ShowStatus(const QString& text)
{
    m_status->setText(text);
    m_status->setVisible(!text.isEmpty());
}

void StationResults::Begin()
{
    m_startedUtc = NowUtc();
    m_steps.clear();
    chip.clear();
    reservedSerial.clear();
}

void StationResults::AddStep(const std::string& name, bool ok, std::int64_t durationMs)
{
    m_steps.append({static_cast<int>(m_steps.size()) + 1, Text(name), ok, durationMs});
}

QString StationResults::Store(bool passed, bool testRow, const std::string& logRow)
{
    Sync();
    ResultRecord r;
    r.kind = QString::fromLatin1(testRow ? kKindTest : kKindProgram);
    r.verdict = QString::fromLatin1(passed ? kVerdictPass : kVerdictFail);
    r.startedUtc = m_startedUtc.isEmpty() ? NowUtc() : m_startedUtc;
    r.finishedUtc = NowUtc();
    r.station = m_identity.station;
    r.operatorName = m_identity.operatorName;
    r.model = Text(m_form.DeviceModel);
    r.comPort = Text(m_form.ComPortName);
    // The board as the log row names it.
    r.serial = LocalText(ProgramData.SerialNumber);
    r.description = LocalText(ProgramData.Description);
    r.manufacturer = LocalText(ProgramData.Manufacturer);
    r.vid = ProgramData.VendorId;
    r.pid = ProgramData.ProductId;
    r.chip = chip;
    r.profilePath = Text(SettingsPath);
    r.profileSha256 = profileSha256;
    r.softwareVersion = QStringLiteral(VARNEL_VERSION);
    r.logRow = Text(logRow);
    if (testRow)
        r.steps = m_steps;
    m_startedUtc.clear();
    m_steps.clear();

    const StoreOutcome out = m_store->Write(r);
    if (!out) {
        if (!m_forwarder)
            ShowStatus(QStringLiteral("Results: not stored"));
        return out.reason.isEmpty() ? QStringLiteral("unknown error") : out.reason;
    }
    if (m_forwarder)
        m_forwarder->RecordStored();
    else
        ShowStatus(ResultsStatusText(0, true));
    return {};
}

// ---- The window's side ----

void TSDIAppForm::setUpResults()
{
    auto* status = new QLabel(StatusBar3);
    status->setTextFormat(Qt::PlainText);
    status->setVisible(false);
    // Beside the "Log: " panel, which keeps its own text.
    StatusBar3->addPermanentWidget(status);
    m_results = new StationResults(*this, status);
    m_results->profileSha256 = ProfileSectionSha256(SettingsPath);
    // The forwarder starts with the run when a server is set; the store file
    // is opened at the first record or reservation.
    if (StationIdentity::Read(SettingsPath).server.IsSet())
        m_results->Sync();
}

void TSDIAppForm::noteProfileLoaded()
{
    if (m_results)
        m_results->profileSha256 = ProfileSectionSha256(SettingsPath);
}

void TSDIAppForm::beginResult() { m_results->Begin(); }

void TSDIAppForm::noteBoardChip(FT_HANDLE handle)
{
    FT_DEVICE type = 0;
    DWORD id = 0;
    char serial[16] = {};
    char description[64] = {};
    if (FT_GetDeviceInfo(handle, &type, &id, serial, description, nullptr) == FT_OK)
        m_results->chip = QString::fromStdString(ChipTypeName(type));
}

void TSDIAppForm::addResultStep(const char* name, bool ok, std::int64_t durationMs)
{
    m_results->AddStep(name, ok, durationMs);
}

void TSDIAppForm::storeResult(bool passed, bool testRow)
{
    const QString reason = m_results->Store(passed, testRow, m_lastLogRow);
    if (!reason.isEmpty())
        logWarning("Result not stored: " + reason.toLocal8Bit().toStdString());  // after the verdict, as the log's
}

bool TSDIAppForm::reserveSerial()
{
    m_results->Sync();
    std::int64_t from = varnel::CurrentClock().UnixTime();
    // A new log folder brings a ledger that has not seen this run's serials.
    if (!m_lastProgrammedSerial.empty() && serialNumberFor(static_cast<std::uint32_t>(from)) == m_lastProgrammedSerial)
        ++from;
    const SerialReservation r = m_results->Ledger().Reserve(from, [](qint64 second) {
        return QString::fromLocal8Bit(serialNumberFor(static_cast<std::uint32_t>(second)).c_str());
    });
    // A serial no ledger kept is not used: the run's own check takes over.
    if (r.serial.isEmpty() || !(r.storedLocally || r.checkedWithServer))
        return false;
    const std::string serial = r.serial.toLocal8Bit().toStdString();
    const std::size_t n = std::min(serial.size(), sizeof SerialNumberText - 1);
    std::memcpy(SerialNumberText, serial.data(), n);
    SerialNumberText[n] = '\0';
    m_results->reservedSerial = r.serial;
    if (m_results->Ledger().ServerSet() && !r.checkedWithServer)
        appendMemoLine("Serial not checked against other stations");
    return r.storedLocally || r.checkedWithServer;
}

void TSDIAppForm::serialNotProgrammed()
{
    if (m_results->reservedSerial.isEmpty() || !m_results->Store().IsOpen())
        return;
    QSqlQuery q(m_results->Store().Database());
    q.prepare(QStringLiteral("UPDATE serials SET state = 'failed', forwarded = 0 WHERE serial = ? AND state = 'reserved'"));
    q.addBindValue(m_results->reservedSerial);
    q.exec();
    if (m_results->Forwarder())
        m_results->Forwarder()->RecordStored();
}

void TSDIAppForm::Results1Click(QObject*)
{
    m_results->Sync();
    if (!m_results->view) {
        // Opens at once: every read, of the server or of the store, runs on
        // the view's own thread and fills the window as it answers.
        m_results->view = new ResultsView(m_results->Folder(), m_results->Identity().server);
        m_results->view->setAttribute(Qt::WA_DeleteOnClose);
        // It belongs to the window's run, not to the application's last-window count.
        m_results->view->setAttribute(Qt::WA_QuitOnClose, false);
    }
    m_results->view->show();
    m_results->view->raise();
    m_results->view->activateWindow();
}
