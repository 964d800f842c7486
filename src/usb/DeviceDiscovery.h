// Finding the boards on the bus: how many the driver lists and, when the list
// is to be filled anew, what each one's EEPROM holds. Runs on a thread of its
// own, so that a slow or hung device never holds up the window; touches no
// widget and no module data.
#pragma once

#include <QObject>

#include <set>
#include <string>
#include <vector>

#include "platform/d2xx.h"
#include "usb/EepromReader.h"

class QThread;

// One list entry as a read-back saw it.
struct DeviceSeen {
    int index = 0;
    BoardRead read;
    std::string chipText;  // as the chip label shows it; empty when the read failed
    std::string location;  // its USB port chain; empty when the driver does not tell
    bool inUse = false;    // a slot's operation holds it: listed, not read
};

// What the window knows when it asks: a refill happens when the count
// changed, or after a programming (the board shows a new serial).
struct ScanRequest {
    DWORD knownCount = 0;
    bool justProgrammed = false;
    bool slotBusy = false;  // an operation holds a device: no refill now
    // Locations whose slot runs an operation: their boards are listed, not opened.
    std::set<std::string> busyLocations;
    // Where the listed boards sat at the last refill: a board swapped for
    // another between two passes leaves the count as it was, not the places.
    std::vector<std::string> knownLocations;
    bool wantHubs = false;  // slots named below a hub: list the hubs with a refill
};

struct DeviceScan {
    FT_STATUS status = FT_OK;
    DWORD count = 0;  // 0 when the list could not be made
    bool refill = false;
    std::vector<DeviceSeen> devices;  // read when refill and the list was made
    std::vector<varnel::UsbHubSeen> hubs;  // with a refill, when asked for
};
Q_DECLARE_METATYPE(DeviceScan)
Q_DECLARE_METATYPE(DeviceSeen)

// Reads the board at index: its EEPROM, chip type and location.
DeviceSeen SeeDevice(int index);
// The device list's entry for a board: "RX-40 Board (FT000001) at 1-2",
// "Not readable at 1-3", "In use at 1-4".
std::string DeviceEntryText(const DeviceSeen& seen);
// Lists the devices and, when the request calls for a refill, reads each.
DeviceScan ScanDevices(const ScanRequest& request);

class DeviceDiscovery : public QObject {
    Q_OBJECT
public:
    explicit DeviceDiscovery(QObject* parent = nullptr);
    ~DeviceDiscovery() override;

    // A scan or read is under way; its signal has not been delivered yet.
    bool Running() const { return m_running; }
    // Each returns false (and starts nothing) while one runs.
    bool Scan(const ScanRequest& request);
    bool Read(int index);

signals:
    void scanned(const DeviceScan& scan);
    void read(const DeviceSeen& device);

private:
    // Runs work on the discovery thread and deliver with its result on this one.
    template <class Work, class Deliver>
    bool Run(Work work, Deliver deliver);
    bool m_running = false;  // the owner's thread only
    QThread* m_thread = nullptr;
    QObject* m_worker = nullptr;  // lives on m_thread
};
