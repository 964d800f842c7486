// COM port access for the ComLoop bridge: an exclusive, synchronous open in
// the one configuration the bridge needs (reads never wait, output not held
// back by CTS or DSR, DTR and RTS on), and a close that gives the port back
// the time-outs it had before.
#pragma once

#include "platform/serialport.h"

// The time-outs the port had when OpenComPort last opened one. Single: one
// open port at a time.
extern COMMTIMEOUTS SavedTimeouts;
// Reads return at once with what has arrived; writes have no time-out.
extern COMMTIMEOUTS NoWaitTimeouts;
// Working copy of the line settings while a port is being opened.
extern DCB PortDcb;

// Opens the port at `path` (e.g. "\\.\COM3") with a line definition such as
// "115200,N,8,1". INVALID_HANDLE_VALUE when the port cannot be opened or its
// settings are refused. The caller hands the handle to CloseComPort once.
HANDLE OpenComPort(const char* path, const char* definition);

// Stops pending reads, restores SavedTimeouts and closes. Does nothing for
// INVALID_HANDLE_VALUE.
void CloseComPort(HANDLE port);

// The same for a user that keeps its port's former time-outs itself: `saved`
// takes them at the opening and gives them back at the close, and the
// globals above are left alone.
HANDLE OpenComPort(const char* path, const char* definition, COMMTIMEOUTS& saved);
void CloseComPort(HANDLE port, const COMMTIMEOUTS& saved);
