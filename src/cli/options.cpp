/*
 * Turns the argument list into an Options value, or into the first error found, and builds the
 * help and version texts. parseCommandLine lets Qt split the line, then works from the general
 * checks to the narrow ones: faults and slots first, then teaching, then the split between window
 * and headless, and last what each command accepts. The order matters, since later checks rely on
 * the slot list and command settled earlier. Nothing is kept between calls, so the same line can
 * be parsed again after the application object has removed its own options.
 */
#include "cli/options.h"

#include <QCommandLineParser>

#include <algorithm>
#include <set>

#include "cli/simfaults.h"

namespace varnel::cli {

namespace {

// Options Qt's application object takes out of the command line itself.
const std::set<QString> kQtOptions = {"platform", "platformpluginpath", "platformtheme", "plugin", "display",
                                      "geometry", "qwindowgeometry", "qwindowicon", "icon", "qwindowtitle",
                                      "title", "reverse", "session", "style", "stylesheet", "widgetcount",
                                      "name", "nograb", "dograb", "sync", "qmljsdebugger"};

// The values --headless accepts. "teach" is absent, so "--headless teach" is refused; that value
// is set by --teach alone.
const char* const kCommands[] = {"list", "read", "program", "test", "label"};
// Compared letter for letter, case and space included: "rx-40" is refused.
const char* const kModels[] = {"RX-40", "RX-52 LT", "RX-52 HB"};

}  // namespace

std::string versionText() { return std::string("varnel-station ") + VARNEL_VERSION; }

std::string usageText()
{
    // The fault heading ends this text because the table of faults is appended straight after it.
    std::string t =
        "Usage: varnel-station [--simulate] [--sim-fault NAME]...\n"
        "       varnel-station [--simulate] [--sim-fault NAME]... [--json] --headless COMMAND [OPTIONS]\n"
        "\n"
        "Programs and tests USB-to-serial boards on the production bench. Without --headless the\n"
        "station's window opens.\n"
        "\n"
        "Options:\n"
        "  --simulate          run on the simulated bench: one good FT232R board in the fixture on COM1\n"
        "  --sim-fault NAME    switch a fault of the simulated bench on (repeatable; see below)\n"
        "  --headless COMMAND  run one operation without a window and exit:\n"
        "                        list                               the device list\n"
        "                        read [--index N]                   read a board's EEPROM\n"
        "                        program [--index N] [--profile FILE]\n"
        "                                                           program a board's EEPROM\n"
        "                        test [--index N] [--port COMn] [--model NAME]\n"
        "                                                           test a board on the fixture\n"
        "                        label --serial S                   print a passed board's label\n"
        "                                                           again (its first, if it has none)\n"
        "  --teach             teach the slots of the settings file's [Slots] section where their\n"
        "                      boards sit: seat one board per slot, in turn, as asked; the places\n"
        "                      are saved to [Slots]\n"
        "  --slots LIST        the fixture slots: with --headless test or program, run those slots\n"
        "                      together, one JSON object per slot and line with --json; with\n"
        "                      --simulate, a bench with that many slots, each with a good board\n"
        "                      seated. LIST: 8 (slots 1 to 8), 2-5, or 1,3,6-8\n"
        "  --index N           the board, counted from 0 in the device list (default 0)\n"
        "  --profile FILE      the INI file whose FTDI section is programmed (default: the settings file)\n"
        "  --port COMn         the fixture's COM port, COM1 to COM16 (default: the settings)\n"
        "  --model NAME        RX-40, RX-52 LT or RX-52 HB (default: the settings); only RX-40 is tested\n"
        "  --serial S          label: the board's serial number, as the results store has it\n"
        "  --label             test, program: print the board's label after a PASS ([Label] of\n"
        "                      the settings) and wait for the printer to take it\n"
        "  --json              print one JSON object for the run instead of the message lines,\n"
        "                      whatever its exit status\n"
        "  -h, --help          print this help and exit\n"
        "  --version           print the version and exit\n"
        "\n"
        "Exit status of a headless run: 0 passed, 1 the board failed, 2 usage error (also a\n"
        "profile that cannot be loaded), 3 the station could not run it (the device or the COM\n"
        "port not opened, the board's identity unreadable). With --slots: 0 when every slot passed,\n"
        "1 when a board failed, 3 when a slot could not run.\n"
        "\n"
        "Faults of the simulated bench (--sim-fault):\n";
    for (const SimFault& f : simFaults()) {
        std::string name = std::string("  ") + f.name;
        // Pads the name so the descriptions line up at column 24. A name too long for that still
        // gets one space: 30 characters become 31.
        name.resize(std::max<std::size_t>(name.size() + 1, 24), ' ');
        t += name + f.what + "\n";
    }
    return t;
}

// Splits the text at commas and adds each item's slots in the order written, so "6-8,1" gives 6,
// 7, 8, 1. On failure slotList keeps what was added before the bad item ("1,9" leaves 1), so
// callers use it only after true.
bool parseSlotList(const std::string& text, std::vector<int>& slotList, std::string& why)
{
    slotList.clear();
    // One digit is the whole grammar: "08", "+3" and " 2" are refused, as is the empty item that
    // "1,,3" or a trailing comma leaves.
    auto number = [](const std::string& s, int& n) {
        if (s.size() != 1 || s[0] < '1' || s[0] > '8')
            return false;
        n = s[0] - '0';
        return true;
    };
    // Nine entries so that slot numbers 1 to 8 index it directly; entry 0 stays unused.
    bool seen[9] = {};
    std::size_t from = 0;
    // A lone number is a count and a number in a list is a slot: "8" means slots 1 to 8, while the
    // 8 in "3,8" is slot 8 alone.
    const bool single = text.find_first_of(",-") == std::string::npos;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        const std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        // The first dash splits the item, so "2-5-7" becomes "2" and "5-7", and the second half
        // fails as a number.
        const std::size_t dash = item.find('-');
        int a = 0, b = 0;
        // The assignment to a sits inside the condition on purpose: its value is 1 or b, and b is
        // at least 1 once number() has succeeded, so it never turns the result false. For "8" this
        // gives a = 1, b = 8; for the 3 in "3,6" both are 3.
        const bool ok = dash == std::string::npos ? number(item, b) && (a = single ? 1 : b)
                                                  : number(item.substr(0, dash), a) && number(item.substr(dash + 1), b);
        // Ranges must rise: "5-2" is refused, while "4-4" is just slot 4.
        if (!ok || a > b) {
            why = "\"" + item + "\" is not a slot or range of slots from 1 to 8";
            return false;
        }
        for (int n = a; n <= b; ++n) {
            // Catches overlaps as well as plain repeats: "2-4,3" fails at slot 3.
            if (seen[n]) {
                why = "slot " + std::to_string(n) + " given twice";
                return false;
            }
            seen[n] = true;
            slotList.push_back(n);
        }
        if (comma == std::string::npos)
            return true;
        from = comma + 1;
    }
}

// The checks run in a fixed order and the first that fails supplies the error. The options
// returned with an error are filled only as far as that check, so callers look at error before
// using them.
ParseResult parseCommandLine(const QStringList& args)
{
    ParseResult r;
    QCommandLineParser p;
    // One dash or two: -platform is one option, as Qt spells its own.
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // No descriptions are given because usageText writes the help by hand; a new option has to be
    // added there too. Where an option has several names the long one comes last, which is what
    // names().last() relies on below.
    const QCommandLineOption simulate("simulate"), help(QStringList{"h", "help"}), version("version"), json("json"),
        headless("headless", "", "COMMAND"), index("index", "", "N"), profile("profile", "", "FILE"),
        port("port", "", "COMn"), model("model", "", "NAME"), fault("sim-fault", "", "NAME"),
        bridgeOn("sim-bridge-on"), slotsOption("slots", "", "LIST"), teach("teach"), serial("serial", "", "S"),
        label("label");
    p.addOptions({simulate, help, version, json, headless, index, profile, port, model, fault, bridgeOn, slotsOption,
                  teach, serial, label});

    // parse() just reports a failure, where process() would print the message and end the program
    // itself. The caller needs the failure back to decide whether Qt may still take the option.
    if (!p.parse(args)) {
        const QStringList unknown = p.unknownOptionNames();
        // Starts false when no option is unknown, so a failure such as a missing value is not
        // passed on to Qt. "-platform xcb" alone gives true; with "--foo" beside it the result is
        // false.
        bool allQt = !unknown.isEmpty();
        for (const QString& u : unknown)
            allQt = allQt && kQtOptions.count(u);
        r.leftForQt = allQt;
        // Set even when leftForQt is true, so callers must look at both before treating the line
        // as wrong.
        r.error = p.errorText().toStdString();
        return r;
    }
    Options& o = r.options;
    o.simulate = p.isSet(simulate);
    o.help = p.isSet(help);
    o.version = p.isSet(version);
    o.json = p.isSet(json);
    o.simBridgeOn = p.isSet(bridgeOn);
    // Help and version win over the checks below: "--help --index x" still prints the help. An
    // unknown option has already failed above.
    if (o.help || o.version)
        return r;
    // Stores the message in r and returns a copy of it, so each check can leave with a single
    // return statement.
    auto fail = [&r](const std::string& text) {
        r.error = text;
        return r;
    };
    if (!p.positionalArguments().isEmpty())
        return fail("unexpected argument '" + p.positionalArguments().first().toStdString() + "'");

    // One pass per --sim-fault given, in command-line order, which is also the order Drivers
    // applies them in.
    for (const QString& f : p.values(fault)) {
        if (!isSimFault(f.toStdString()))
            return fail("unknown fault '" + f.toStdString() + "'");
        o.simFaults.push_back(f.toStdString());
    }
    if (!o.simFaults.empty() && !o.simulate)
        return fail("--sim-fault needs --simulate");
    if (p.isSet(slotsOption)) {
        std::string why;
        if (!parseSlotList(p.value(slotsOption).toStdString(), o.slotList, why))
            return fail("--slots: " + why);
        // An interactive run on real boards takes its slots from elsewhere, so the list has a
        // meaning only for a simulated bench or a headless run.
        if (!o.simulate && !p.isSet(headless))
            return fail("--slots needs --simulate or --headless");
    }
    // The simulated bench gets as many fixtures as the highest slot listed, not as many as there
    // are entries. "--slots 2,5" makes five, so a fault on slot 4 passes and one on slot 6 does
    // not. The empty case is split off because max_element would have nothing to point at.
    const int benchSlots = o.slotList.empty() ? 1 : *std::max_element(o.slotList.begin(), o.slotList.end());
    for (const std::string& f : o.simFaults)
        if (simFaultSlot(f) > benchSlots)
            return fail("--sim-fault " + f + ": the simulated bench has " + std::to_string(benchSlots) +
                        (benchSlots == 1 ? " slot" : " slots"));
    // The bridge is switched on in the window's own code path, so a headless run would ignore the
    // option.
    if (o.simBridgeOn && (!o.simulate || p.isSet(headless)))
        return fail("--sim-bridge-on needs --simulate and the window");

    // Teaching takes the headless path without --headless: the command name is filled in here and
    // the function returns before the command table is consulted. --json, --simulate and
    // --sim-fault remain allowed.
    if (p.isSet(teach)) {
        for (const QCommandLineOption* other : {&headless, &slotsOption, &index, &profile, &port, &model, &serial, &label})
            if (p.isSet(*other))
                return fail("--" + other->names().last().toStdString() + " does not go with --teach");
        o.headless = "teach";
        return r;
    }
    if (!p.isSet(headless)) {
        // Options that shape a single headless operation are refused in a window run instead of
        // being silently ignored.
        for (const QCommandLineOption* only : {&json, &index, &profile, &port, &model, &serial, &label})
            if (p.isSet(*only))
                return fail("--" + only->names().last().toStdString() + " needs --headless");
        return r;
    }
    o.headless = p.value(headless).toStdString();
    bool known = false;
    for (const char* c : kCommands)
        known = known || o.headless == c;
    // An empty value ends here too. That matters because an empty headless field means the window
    // run.
    if (!known)
        return fail("unknown command '" + o.headless + "'");
    const bool isList = o.headless == "list", isTest = o.headless == "test", isProgram = o.headless == "program";
    if (!o.slotList.empty() && !isTest && !isProgram)
        return fail("--slots goes with test and program only");
    // Port and model come from each slot's own mapping, and an index names a single board, so one
    // value for the whole panel would be ambiguous.
    for (const QCommandLineOption* own : {&index, &port, &model})
        if (!o.slotList.empty() && p.isSet(*own))
            return fail("--" + own->names().last().toStdString() + " does not go with --slots: each slot has its own");
    if (isList && p.isSet(index))
        return fail("--index does not go with list");
    if (!isProgram && p.isSet(profile))
        return fail("--profile goes with program only");
    // With both options given, the message names port.
    if (!isTest && (p.isSet(port) || p.isSet(model)))
        return fail("--" + std::string(p.isSet(port) ? "port" : "model") + " goes with test only");
    const bool isLabel = o.headless == "label";
    if (isLabel) {
        if (p.isSet(index))
            return fail("--index does not go with label: the board is named by --serial");
        // Trimmed before the test, so a serial number of blanks counts as missing, just like an
        // absent option.
        o.serial = p.value(serial).trimmed().toStdString();
        if (o.serial.empty())
            return fail("label wants --serial S");
    } else if (p.isSet(serial)) {
        return fail("--serial goes with label only");
    }
    o.label = p.isSet(label);
    // Also refuses "--headless label --label": that command prints the label anyway.
    if (o.label && !isTest && !isProgram)
        return fail("--label goes with test and program only");
    if (o.label && !o.slotList.empty())
        return fail("--label does not go with --slots");

    if (p.isSet(index)) {
        bool ok = false;
        o.index = p.value(index).toInt(&ok);
        // toInt clears ok on text and on numbers too large for an int; the second test catches
        // "-1". Without the option the default 0 stays.
        if (!ok || o.index < 0)
            return fail("--index wants a number from 0");
    }
    o.profile = p.value(profile).toStdString();
    // A missing option also yields an empty value, so isSet tells "not given" from "given empty".
    if (p.isSet(profile) && o.profile.empty())
        return fail("--profile wants a file");
    if (p.isSet(port)) {
        // Upper-casing lets "com7" through as COM7.
        o.port = p.value(port).toUpper().toStdString();
        bool ok = false;
        const int n = QString::fromStdString(o.port).mid(3).toInt(&ok);
        // The last comparison rebuilds the name from the number and so admits one spelling per
        // port: "COM07" reads as 7, but "COM7" differs from it and the value is refused. A value
        // shorter than three characters leaves mid(3) empty, which clears ok.
        if (o.port.rfind("COM", 0) != 0 || !ok || n < 1 || n > 16 || o.port != "COM" + std::to_string(n))
            return fail("--port wants COM1 to COM16");
    }
    if (p.isSet(model)) {
        o.model = p.value(model).toStdString();
        bool ok = false;
        for (const char* m : kModels)
            ok = ok || o.model == m;
        if (!ok)
            return fail("--model wants RX-40, RX-52 LT or RX-52 HB");
    }
    return r;
}

}  // namespace varnel::cli
