#include "cli/simfaults.h"

#include <deque>
#include <functional>

#include "sim/SimBench.h"

namespace varnel::cli {

namespace {

using sim::Bench;
using sim::Link;
using sim::LinkFault;

struct Entry {
    SimFault fault;
    std::function<void(Bench&)> apply;
};

int fixtureBoard(Bench& b) { return b.FixtureBoard(); }

void boardFault(Bench& b, bool sim::BoardFaults::*field)
{
    if (const int id = fixtureBoard(b); id > 0)
        b.Faults(id).*field = true;
}

const std::vector<Entry>& entries()
{
    static const std::vector<Entry> all = [] {
        std::vector<Entry> e;
        // The four modem links, named by the board's line they test.
        const struct {
            const char* line;
            Link link;
            const char* path;
        } links[] = {{"dtr", Link::DeviceDtrToPortDsr, "board DTR -> COM DSR"},
                     {"rts", Link::DeviceRtsToPortCts, "board RTS -> COM CTS"},
                     {"cts", Link::PortRtsToDeviceCts, "COM RTS -> board CTS"},
                     {"dsr", Link::PortDtrToDeviceDsr, "COM DTR -> board DSR"}};
        const struct {
            const char* suffix;
            LinkFault fault;
            const char* what;
        } kinds[] = {{"stuck", LinkFault::StuckActive, "stuck active"},
                     {"open", LinkFault::Open, "open"},
                     {"slow", LinkFault::Slow, "slow (follows after 80 ms)"}};
        static std::deque<std::string> texts;  // names and descriptions outlive the table; a deque keeps them in place
        for (const auto& l : links)
            for (const auto& k : kinds) {
                texts.push_back(std::string(l.line) + "-" + k.suffix);
                const char* name = texts.back().c_str();
                texts.push_back(std::string(l.path) + " " + k.what);
                e.push_back({{name, texts.back().c_str()}, [link = l.link, fault = k.fault](Bench& b) {
                                 b.Fixture().links[static_cast<std::size_t>(link)] = fault;
                             }});
            }
        e.push_back({{"rx-cut", "COM transmit -> board receive cut"},
                     [](Bench& b) { b.Fixture().portToDeviceMissing = true; }});
        e.push_back({{"tx-cut", "board transmit -> COM receive cut"},
                     [](Bench& b) { b.Fixture().deviceToPortMissing = true; }});
        e.push_back({{"byte-changed", "the sixth byte each way arrives changed"},
                     [](Bench& b) { b.Fixture().changeByteAt = 5; }});
        e.push_back({{"bytes-dropped", "each direction delivers only 8 bytes"},
                     [](Bench& b) { b.Fixture().dropAfterBytes = 8; }});
        e.push_back({{"board-held", "another program holds the board open"},
                     [](Bench& b) { boardFault(b, &sim::BoardFaults::heldElsewhere); }});
        e.push_back({{"eeprom-read-fails", "EEPROM reads fail"},
                     [](Bench& b) { boardFault(b, &sim::BoardFaults::eeReadFails); }});
        e.push_back({{"eeprom-program-fails", "EEPROM programming fails"},
                     [](Bench& b) { boardFault(b, &sim::BoardFaults::eeProgramFails); }});
        e.push_back({{"device-info-fails", "the chip type cannot be read"},
                     [](Bench& b) { boardFault(b, &sim::BoardFaults::getDeviceInfoFails); }});
        e.push_back({{"no-board", "no board on the bus"}, [](Bench& b) {
                         if (const int id = fixtureBoard(b); id > 0)
                             b.Unplug(id);
                     }});
        e.push_back({{"com-missing", "the fixture's COM port does not exist"},
                     [](Bench& b) { b.SetPortExists(b.FixturePort(), false); }});
        e.push_back({{"com-held", "another program holds the fixture's COM port"},
                     [](Bench& b) { b.SetPortHeldElsewhere(b.FixturePort(), true); }});
        return e;
    }();
    return all;
}

}  // namespace

const std::vector<SimFault>& simFaults()
{
    static const std::vector<SimFault> list = [] {
        std::vector<SimFault> l;
        for (const Entry& e : entries())
            l.push_back(e.fault);
        return l;
    }();
    return list;
}

bool isSimFault(const std::string& name)
{
    for (const Entry& e : entries())
        if (name == e.fault.name)
            return true;
    return false;
}

void applySimFault(Bench& bench, const std::string& name)
{
    for (const Entry& e : entries())
        if (name == e.fault.name)
            e.apply(bench);
}

}  // namespace varnel::cli

namespace varnel::cli {
int simFaultSlot(const std::string&) { return 1; }  // placeholder until faults name their slot
}  // namespace varnel::cli
