// SIGTERM, SIGINT and SIGHUP turned into a call on the UI thread: the handler
// only writes the signal's number into a pipe, whose reading end a socket
// notifier watches.
#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace varnel::cli {

class CloseSignals : public QObject {
public:
    explicit CloseSignals(std::function<void()> onSignal);
    ~CloseSignals() override;  // the signals' former handlers come back
    CloseSignals(const CloseSignals&) = delete;
    CloseSignals& operator=(const CloseSignals&) = delete;

private:
    std::function<void()> m_onSignal;
    QSocketNotifier* m_notifier = nullptr;
};

}  // namespace varnel::cli
