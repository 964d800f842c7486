/*
 * Maps the fault names a user can type to changes on a simulated bench. One table, built on first
 * use, pairs each name and description with a function that takes the bench and a fixture index.
 * Listing copies the names from that table; checking, slot lookup and applying share one parser,
 * so a name accepted on the command line is the same one found when it is applied. Users count
 * slots from 1 and the bench counts fixtures from 0, and the step between them is taken once, when
 * a fault is applied.
 */
#include "cli/simfaults.h"

#include <cstdint>
#include <deque>
#include <functional>

#include "sim/SimBench.h"

namespace varnel::cli {

namespace {

using sim::Bench;
using sim::Link;
using sim::LinkFault;

// One bit in 5000 on average. Over the 4352 bits of the checks that is about 0.87 expected errors,
// so many seeds would hit them; changing the rate or the seed can move a flipped bit into the
// checks.
constexpr double kBitErrorRate = 2e-4;
constexpr std::uint64_t kBitErrorSeed = 2;  // its errors miss the checks' 4352 bits and hit the bursts
// This value and the FIFO depth are written out again in the descriptions below, as is the bit
// error rate; change both together.
constexpr double kBaudSkewPercent = 2.5;
constexpr int kFifoDepth = 384;

// Each fault acts on one fixture, by index, and what it joins.
struct Entry {
    // Holds two bare pointers and owns no text, so what they point at must live as long as the
    // table.
    SimFault fault;
    // The second argument is the fixture index from 0, not the slot number.
    std::function<void(Bench&, int)> apply;
};

// Sets one yes-or-no fault, chosen by member pointer, on whichever board sits in the fixture at
// the time of the call. When the lookup gives no id above 0, nothing changes.
void boardFault(Bench& b, int fixture, bool sim::BoardFaults::*field)
{
    if (const int id = b.FixtureBoard(fixture); id > 0)
        b.EditFaults(id, [field](sim::BoardFaults& f) { f.*field = true; });
}

// A function-local static, built once on the first call and not altered afterwards, so pointers to
// its entries stay valid. The order of the push_back calls is the order the usage text lists.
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
        // Crossed with the four links these give twelve entries, from "dtr-stuck" to "dsr-slow".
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
                // Taken before the next push, after which back() is the description instead of the
                // name.
                const char* name = texts.back().c_str();
                texts.push_back(std::string(l.path) + " " + k.what);
                // Link and fault are captured by value because the two small tables are gone by
                // the time the function runs.
                e.push_back({{name, texts.back().c_str()}, [link = l.link, fault = k.fault](Bench& b, int i) {
                                 b.EditFixture(i, [&](sim::FixtureFaults& f) {
                                     // Each link holds one fault, so the later of two on the same
                                     // link wins: "dtr-slow" followed by "dtr-open" leaves the
                                     // link open. The late-line and bouncing-line entries write to
                                     // the DTR and RTS links as well and follow the same rule.
                                     f.links[static_cast<std::size_t>(link)] = fault;
                                 });
                             }});
            }
        // Named from the board's side: rx-cut breaks what the board receives, tx-cut what it
        // sends.
        e.push_back({{"rx-cut", "COM transmit -> board receive cut"},
                     [](Bench& b, int i) {
                         b.EditFixture(i, [](sim::FixtureFaults& f) { f.portToDeviceMissing = true; });
                     }});
        e.push_back({{"tx-cut", "board transmit -> COM receive cut"},
                     [](Bench& b, int i) {
                         b.EditFixture(i, [](sim::FixtureFaults& f) { f.deviceToPortMissing = true; });
                     }});
        // The position counts from 0, so 5 is the sixth byte.
        e.push_back({{"byte-changed", "the sixth byte each way arrives changed"},
                     [](Bench& b, int i) { b.EditFixture(i, [](sim::FixtureFaults& f) { f.changeByteAt = 5; }); }});
        e.push_back({{"bytes-dropped", "each direction delivers only 8 bytes"},
                     [](Bench& b, int i) { b.EditFixture(i, [](sim::FixtureFaults& f) { f.dropAfterBytes = 8; }); }});
        // Boards that pass the twelve checks and fail in the field: each is
        // caught by the figure meant for it.
        e.push_back({{"bit-errors", "bits crossing the fixture flip at a rate of 2e-4 (seeded)"},
                     [](Bench& b, int i) {
                         b.EditFixture(i, [](sim::FixtureFaults& f) {
                             f.bitErrorRate = kBitErrorRate;
                             // The fixed seed goes with the rate, so that the claim made for these
                             // two constants holds from run to run.
                             f.bitErrorSeed = kBitErrorSeed;
                         });
                     }});
        e.push_back({{"baud-skew", "the board's UART runs 2.5 % fast"}, [](Bench& b, int i) {
                         // The skew belongs to the board and not to the fixture, so the board is
                         // looked up first. boardFault cannot serve here because it sets bool
                         // fields only.
                         if (const int id = b.FixtureBoard(i); id > 0)
                             b.EditFaults(id, [](sim::BoardFaults& f) { f.baudSkewPercent = kBaudSkewPercent; });
                     }});
        // The 40 ms stay under the 50 ms the checks allow, where the 80 ms of the "slow" kind go
        // past them.
        e.push_back({{"late-line", "board DTR -> COM DSR follows after 40 ms, inside the checks' 50 ms"},
                     [](Bench& b, int i) {
                         b.EditFixture(i, [](sim::FixtureFaults& f) {
                             f.links[static_cast<std::size_t>(Link::DeviceDtrToPortDsr)] = LinkFault::Late;
                         });
                     }});
        e.push_back({{"bouncing-line", "board RTS -> COM CTS bounces for 16 ms after each change, settled by the "
                                       "checks' read"},
                     [](Bench& b, int i) {
                         b.EditFixture(i, [](sim::FixtureFaults& f) {
                             f.links[static_cast<std::size_t>(Link::DeviceRtsToPortCts)] = LinkFault::Bouncing;
                         });
                     }});
        e.push_back({{"overrun", "the board's receive FIFO overruns past 384 bytes back to back"},
                     [](Bench& b, int i) {
                         if (const int id = b.FixtureBoard(i); id > 0)
                             b.EditFaults(id, [](sim::BoardFaults& f) { f.fifoOverrunAfter = kFifoDepth; });
                     }});
        e.push_back({{"board-held", "another program holds the board open"},
                     [](Bench& b, int i) { boardFault(b, i, &sim::BoardFaults::heldElsewhere); }});
        e.push_back({{"eeprom-read-fails", "EEPROM reads fail"},
                     [](Bench& b, int i) { boardFault(b, i, &sim::BoardFaults::eeReadFails); }});
        e.push_back({{"eeprom-program-fails", "EEPROM programming fails"},
                     [](Bench& b, int i) { boardFault(b, i, &sim::BoardFaults::eeProgramFails); }});
        e.push_back({{"device-info-fails", "the chip type cannot be read"},
                     [](Bench& b, int i) { boardFault(b, i, &sim::BoardFaults::getDeviceInfoFails); }});
        e.push_back({{"clone-forgets", "a clone: EEPROM writes read back and are gone after a port reset"},
                     [](Bench& b, int i) { boardFault(b, i, &sim::BoardFaults::cloneForgets); }});
        e.push_back({{"clone-cache", "a clone: EEPROM writes go to a cache a port reset empties"},
                     [](Bench& b, int i) { boardFault(b, i, &sim::BoardFaults::cloneCache); }});
        e.push_back({{"clone-no-parity", "a clone whose UART ignores the parity it is set to (8E1 sent as 8N1)"},
                     [](Bench& b, int i) { boardFault(b, i, &sim::BoardFaults::parityIgnored); }});
        e.push_back({{"no-board", "no board on the bus"}, [](Bench& b, int i) {
                         if (const int id = b.FixtureBoard(i); id > 0)
                             b.Unplug(id);
                     }});
        // COM port faults go by the port's number, so the fixture index is translated first; the
        // board in the fixture is left as it is.
        e.push_back({{"com-missing", "the fixture's COM port does not exist"},
                     [](Bench& b, int i) { b.SetPortExists(b.FixturePort(i), false); }});
        e.push_back({{"com-held", "another program holds the fixture's COM port"},
                     [](Bench& b, int i) { b.SetPortHeldElsewhere(b.FixturePort(i), true); }});
        return e;
    }();
    return all;
}

// The entry a fault name gives and its slot; null when it names none.
const Entry* parse(const std::string& given, int& slot)
{
    std::string name = given;
    // Set before the name is looked up, so it holds 1 or the typed digit even when null is
    // returned. Callers test the pointer before they use the slot.
    slot = 1;
    // "rx-cut@3" splits into the name "rx-cut" and slot 3.
    if (const std::size_t at = given.find('@'); at != std::string::npos) {
        const std::string number = given.substr(at + 1);
        // One digit from 1 up to the bench's fixture limit: "rx-cut@", "rx-cut@0" and "rx-cut@12"
        // are all refused. Comparing characters works as long as that limit is a single digit.
        if (number.size() != 1 || number[0] < '1' || number[0] > '0' + sim::kMaxFixtures)
            return nullptr;
        slot = number[0] - '0';
        name = given.substr(0, at);
    }
    // The match is exact and case-sensitive.
    for (const Entry& e : entries())
        if (name == e.fault.name)
            return &e;
    return nullptr;
}

}  // namespace

// A second static list, filled from the table once. It copies the pointers and not the text, which
// stays with the table.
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

// Checks the slot against the largest bench possible, not the one being set up; parseCommandLine
// compares simFaultSlot with the actual number of slots for that.
bool isSimFault(const std::string& given)
{
    int slot = 0;
    return parse(given, slot) != nullptr;
}

int simFaultSlot(const std::string& given)
{
    int slot = 0;
    // The null test comes first because parse may have written a slot for an unknown name.
    return parse(given, slot) ? slot : 0;
}

void applySimFault(Bench& bench, const std::string& given)
{
    int slot = 0;
    // Slot to fixture index: "rts-open@3" acts on fixture 2.
    if (const Entry* e = parse(given, slot))
        e->apply(bench, slot - 1);
}

}  // namespace varnel::cli
