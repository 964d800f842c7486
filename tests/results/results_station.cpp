// A station in a process of its own for the tests: prints "ready" once its
// store is open, waits for a line on its input so that both stations begin
// together, then programs `count` boards as fast as it can, each with a serial
// reserved from the current second, and prints one line per board: the
// serial, 1 if the server checked it, and the time in ms. With `failEvery`
// N, every Nth programming fails (its record says FAIL). Records go through
// the ledger as a station's do; it ends once none is left waiting.
//   varnel-results-station <folder> <server> <station> <count> [failEvery]
#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>

#include "support.h"
#include "results/ledger.h"
#include "results/store.h"

using namespace varnel::results;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5 && args.size() != 6) {
        std::fprintf(stderr, "usage: %s folder server station count [failEvery]\n", argv[0]);
        return 2;
    }
    ResultStore store(args[1]);
    SerialLedger ledger(store, args[3], ServerSettings::FromIni(args[2]));
    const int count = args[4].toInt();
    const int failEvery = args.size() == 6 ? args[5].toInt() : 0;
    if (!store.IsOpen()) {
        std::fprintf(stderr, "store: %s\n", qPrintable(store.OpenError()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char go[8];
    if (!std::fgets(go, sizeof go, stdin))
        return 1;
    for (int i = 0; i < count; ++i) {
        const SerialReservation r = ledger.Reserve(QDateTime::currentSecsSinceEpoch(), [](qint64 second) {
            return testing::SerialFor(QStringLiteral("VS"), second);
        });
        if (r.serial.isEmpty() || !r.storedLocally) {
            std::fprintf(stderr, "no reservation: %s\n", qPrintable(r.reason));
            return 1;
        }
        const bool pass = failEvery <= 0 || (i + 1) % failEvery != 0;
        ResultRecord record = testing::ProgramRecord(r.serial, QDateTime::currentDateTimeUtc(), pass);
        record.id = r.resultId;
        record.station = args[3];
        // As a station stores it: on the ledger's thread, which keeps a record
        // a locked store refused and writes it later.
        const std::shared_ptr<PendingWrite> write = ledger.StartWrite(record);
        write->Wait();
        if (const StoreOutcome out = write->Result(); !out && !out.waiting) {
            std::fprintf(stderr, "Result not stored: %s\n", qPrintable(out.reason));
            return 1;
        }
        std::printf("%s %d %lld\n", qPrintable(r.serial), r.checkedWithServer ? 1 : 0,
                    static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
    }
    if (!ledger.WaitForWrites(60000)) {
        std::fprintf(stderr, "records still waiting: %d\n", ledger.WritesWaiting());
        return 1;
    }
    return 0;
}
