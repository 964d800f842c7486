// Shared test helpers: a private temporary folder per test, a virtual clock,
// and a station window built in that folder with its dialogs captured.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/SDIMain.h"
#include "app/widgets.h"
#include "platform/clock.h"
#include "platform/d2xx.h"
#include "platform/serialport.h"

namespace testsupport {

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

inline bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

// Every test gets its own folder, a virtual clock and no devices; the
// station's module-level data starts as in a fresh program run.
class StationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        dir = tmp.path().toStdString() + "/";
        clock = std::make_shared<varnel::VirtualClock>();
        previousClock = varnel::InstallClock(clock);
        previousUsb = varnel::InstallD2xxDriver(nullptr);
        previousSerial = varnel::InstallSerialDriver(nullptr);
        resetModuleData();
        TSDIAppForm::errorBox = [this](QWidget*, const QString& text) { errors.push_back(text.toStdString()); };
        TOpenDialog::Executor = [this](TOpenDialog& d) {
            dialogs.push_back(d);
            if (nextDialogResult.empty())
                return false;
            d.FileName = QString::fromStdString(nextDialogResult);
            nextDialogResult.clear();
            return true;
        };
    }

    void TearDown() override
    {
        form.reset();
        TOpenDialog::Executor = nullptr;
        varnel::InstallSerialDriver(previousSerial);
        varnel::InstallD2xxDriver(previousUsb);
        varnel::InstallClock(previousClock);
    }

    // Builds the window with this test's folder as the executable's folder.
    // The timer is stopped: tests tick it by calling Timer1Timer.
    TSDIAppForm& MakeForm()
    {
        form = std::make_unique<TSDIAppForm>(nullptr, TSDIAppFormOptions{dir, {}});
        form->Timer1->stop();
        form->watchBus(false);
        form->waitForDiscovery();
        return *form;
    }

    // Runs the window's events, with no tick (bus events drive it), until
    // done() or the deadline; then lets a pass under way be shown.
    bool WaitFor(const std::function<bool()>& done, int ms = 2000)
    {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        form->waitForDiscovery();
        return done();
    }

    // Rows of the production log in this test's folder, header block left out.
    std::vector<std::string> LogRows() const
    {
        std::vector<std::string> rows;
        const std::string data = ReadFile(dir + "FTDI_TestLog.log");
        std::size_t pos = 0;
        for (int line = 0; pos < data.size(); ++line) {
            const std::size_t end = data.find("\r\n", pos);
            if (end == std::string::npos)
                break;
            if (line >= 3)  // after the header block
                rows.push_back(data.substr(pos, end - pos));
            pos = end + 2;
        }
        return rows;
    }

    std::vector<std::string> MemoLines() const
    {
        std::vector<std::string> lines;
        const QString text = form->Memo1->toPlainText();
        if (text.isEmpty())
            return lines;
        for (const QString& l : text.split('\n'))
            lines.push_back(l.toStdString());
        return lines;
    }

    QTemporaryDir tmp;
    std::string dir;
    std::shared_ptr<varnel::VirtualClock> clock;
    std::shared_ptr<varnel::Clock> previousClock;
    std::shared_ptr<varnel::D2xxDriver> previousUsb;
    std::shared_ptr<varnel::SerialDriver> previousSerial;
    std::unique_ptr<TSDIAppForm> form;
    std::vector<std::string> errors;
    std::vector<TOpenDialog> dialogs;
    std::string nextDialogResult;  // path the next dialog confirms; empty: cancel
};

}  // namespace testsupport
