/*
 * Lists the attached boards on a worker thread and hands each result back as a signal on the
 * owner's thread. A scan first counts the devices and compares them with what the caller already
 * knows; boards are read one by one only when the list has to be rebuilt. Requests travel to the
 * worker by copy and results come back through the owner's event loop, so that loop must run for a
 * result to arrive.
 */
#include "usb/DeviceDiscovery.h"

#include <QThread>

DeviceSeen SeeDevice(int index)
{
    DeviceSeen seen;
    seen.index = index;
    seen.read = ReadBoardAt(index);
    if (seen.read.read)
        seen.chipText = ChipTypeAt(index);
    std::string location;
    if (varnel::DeviceLocation(index, &location) == FT_OK)
        seen.location = location;
    return seen;
}

// A list entry that tells boards of one model apart: description, serial
// and where it sits (the channel of a chip of two after the colon).
std::string DeviceEntryText(const DeviceSeen& seen)
{
    const std::string at = seen.location.empty() ? std::string() : " at " + seen.location;
    if (seen.inUse)
        return "In use" + at;  // a slot is testing it: not read now
    if (!seen.read.opened || !seen.read.read)
        return "Not readable" + at;
    return seen.read.description + " (" + (seen.read.serial.empty() ? "no serial" : seen.read.serial) + ")" + at;
}

DeviceScan ScanDevices(const ScanRequest& request)
{
    DeviceScan scan;
    scan.status = FT_CreateDeviceInfoList(&scan.count);
    if (scan.status != FT_OK)
        scan.count = 0;  // whatever the driver left there is not a device count
    // An equal count can hide a swap: known locations A, B against A, C now differ at index 1. A
    // location that cannot be read does not count as a move.
    bool moved = false;
    if (scan.status == FT_OK && scan.count == request.knownCount && !request.knownLocations.empty() &&
        request.knownLocations.size() == scan.count) {
        for (DWORD i = 0; i < scan.count && !moved; ++i) {
            std::string location;
            if (varnel::DeviceLocation(static_cast<int>(i), &location) == FT_OK)
                moved = location != request.knownLocations[i];
        }
    }
    // A busy slot holds back the rebuild unless no device is left: going from 2 to 3 boards waits,
    // going from 2 to 0 empties the list at once.
    scan.refill = (scan.count != request.knownCount || request.justProgrammed || moved) &&
                  !(request.slotBusy && scan.count > 0);
    if (scan.refill && request.wantHubs)
        scan.hubs = varnel::DeviceHubs();
    if (scan.refill && scan.status == FT_OK)
        for (DWORD i = 0; i < scan.count; ++i) {
            std::string location;
            // If the location lookup fails, the board cannot be matched to a busy slot and is read
            // like the others.
            if (!request.busyLocations.empty() && varnel::DeviceLocation(static_cast<int>(i), &location) == FT_OK &&
                request.busyLocations.count(location) > 0) {
                DeviceSeen held;
                held.index = static_cast<int>(i);
                held.location = location;
                held.inUse = true;
                scan.devices.push_back(held);
                continue;
            }
            scan.devices.push_back(SeeDevice(static_cast<int>(i)));
        }
    return scan;
}

DeviceDiscovery::DeviceDiscovery(QObject* parent) : QObject(parent)
{
    static const int registered = (qRegisterMetaType<DeviceScan>(), qRegisterMetaType<DeviceSeen>());
    (void)registered;
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("discovery"));
    m_worker = new QObject;
    m_worker->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
}

DeviceDiscovery::~DeviceDiscovery()
{
    // A job already running is finished first, so this can block for as long as its device calls
    // take.
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

template <class Work, class Deliver>
bool DeviceDiscovery::Run(Work work, Deliver deliver)
{
    // A request made while one is pending is dropped, not queued; the caller sees false.
    if (m_running)
        return false;
    m_running = true;
    QMetaObject::invokeMethod(m_worker, [this, work, deliver] {
        auto result = work();
        // Delivered on the owner's thread; Running() holds until it is.
        QMetaObject::invokeMethod(this, [this, deliver, result = std::move(result)] {
            // Cleared before delivery, so a receiver of the signal can start the next request
            // straight away.
            m_running = false;
            deliver(result);
        }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
    return true;
}

bool DeviceDiscovery::Scan(const ScanRequest& request)
{
    return Run([request] { return ScanDevices(request); }, [this](const DeviceScan& scan) { emit scanned(scan); });
}

bool DeviceDiscovery::Read(int index)
{
    return Run([index] { return SeeDevice(index); }, [this](const DeviceSeen& seen) { emit read(seen); });
}
