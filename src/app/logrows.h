// The production log read back: the rows after a given point, each split
// into the fields it shows, for the comparison with the results store.
#pragma once

#include <QByteArray>
#include <QList>

#include <optional>
#include <string>

#include "results/reconcile.h"

struct LogRowsRead {
    bool exists = false;  // an absent log has no rows; not an error
    bool ok = false;      // read; false with exists when it could not be read
    QList<varnel::results::LoggedRow> rows;
    varnel::results::LogMark mark;  // how far this read got
    bool more = false;              // stopped at the byte limit: read on from mark
};

// One line of the log without its line end; nullopt for a header line or
// anything else that is not a row. Over-long texts push the later fields
// right: the row is read from both ends, the eight mark columns always being
// the last 40 characters.
std::optional<varnel::results::LoggedRow> ParseLogRow(const QByteArray& line);

// The whole lines of the log at `path` after `since`, or from its start when
// `since` is of another file or the file changed before that point; at most
// about maxBytes of them. A line not yet ended is left for the next read.
LogRowsRead ReadLogRows(const std::string& path, const std::optional<varnel::results::LogMark>& since,
                        qint64 maxBytes);
