// Small text conversions shared by the window's columns and file panels.
#pragma once

#include <QString>

#include <cstdio>
#include <string>

// A text from the station's buffers as the window shows it; null shows empty.
inline QString LocalText(const char* text) { return QString::fromLocal8Bit(text ? text : ""); }

// A vendor or product ID as the columns show it: four lower-case hex digits.
inline QString Hex4Text(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%.4x", value);
    return QString::fromLatin1(text);
}

// The folder part of a chosen path with its trailing separator; empty for a bare name.
inline std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
