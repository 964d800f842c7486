// The measurements taken of a board beside the twelve checks: its UART's
// rate from the timing of a known burst, bits and bit errors each way, the
// port's and the board's error counters, the one-byte round trip, and the
// longer burst of the extended step; then each judged into a figure.
#pragma once

#include <array>
#include <optional>

#include "platform/d2xx.h"
#include "platform/serialport.h"
#include "test/Quality.h"
#include "test/TTestBM.h"

// What the measurements after the checks found; unset where nothing could
// be measured (no byte came back, the driver does not tell).
struct QualityReadings {
    std::optional<double> measured300, measured115200;  // baud
    std::optional<double> achieved300, achieved115200;  // from the divisor the chip is sent
    std::optional<double> roundTripMs;
    std::optional<double> latencyMs;
    std::optional<varnel::PortCounters> comBefore, comAfter;
    std::optional<varnel::BoardLineErrors> boardBefore, boardAfter;
};

// The modem lines in the order of the checks: board DTR, board RTS, board CTS, board DSR.
using LineTimings = std::array<LineTiming, 4>;

// The counters before the checks (PC side and board side, where the drivers tell).
void ReadCountersBefore(TTestBM& bench, QualityReadings& r);
// The board's rate at 300 baud from the check that sent n bytes to the port.
void NoteCheckAt300(TTestBM& bench, DWORD n, QualityReadings& r);
// Bursts at 115200 baud each way, the round trip and the latency timer; the
// bench is left at 115200 with the port's lines as the checks left them.
// A rate outside its band is measured again (see the limits).
void MeasureAfterChecks(TTestBM& bench, BitTally& tally, const QualityLimits& limits, QualityReadings& r);
// The extended step: a burst each way at once at 115200, in chunks, for
// about 3 s; true when every byte arrived.
bool ExtendedBurst(TTestBM& bench, BitTally& tally);
void ReadCountersAfter(TTestBM& bench, QualityReadings& r);

// The figures of one test, judged against limits.
FigureSheet JudgeFigures(const QualityReadings& r, const BitTally& tally, const LineTimings& lines,
                         const QualityLimits& limits);

// Bytes each way of the extended step, and of one chunk.
constexpr DWORD kExtendedChunk = 1024;
constexpr int kExtendedChunks = 32;
