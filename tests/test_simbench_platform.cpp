// The platform layer the bench's serial side is reached through: line
// definitions and port names.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/serialport.h"

namespace {

// Each row pairs a definition text with the fields it must yield. Letters count in either case,
// and the " S " row shows that blanks around the parity letter are skipped.
TEST(LineDefinition, ParsesBaudParityDataAndStop)
{
    struct Case {
        const char* text;
        DWORD baud;
        BYTE parity, bits, stop;
    };
    const Case cases[] = {
        {"300,n,8,1", 300, NOPARITY, 8, ONESTOPBIT},
        {"115200,N,8,1", 115200, NOPARITY, 8, ONESTOPBIT},
        {"9600,e,7,2", 9600, EVENPARITY, 7, TWOSTOPBITS},
        {"1200,O,5,1.5", 1200, ODDPARITY, 5, ONE5STOPBITS},
        {"19200,m,8,1", 19200, MARKPARITY, 8, ONESTOPBIT},
        {"19200, S ,8,1", 19200, SPACEPARITY, 8, ONESTOPBIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DCB dcb{};
        dcb.DCBlength = 28;
        ASSERT_TRUE(BuildCommDCBA(c.text, &dcb));
        EXPECT_EQ(dcb.DCBlength, 28u);
        EXPECT_EQ(dcb.BaudRate, c.baud);
        EXPECT_EQ(dcb.Parity, c.parity);
        EXPECT_EQ(dcb.ByteSize, c.bits);
        EXPECT_EQ(dcb.StopBits, c.stop);
        // Derived from the parity letter: "9600,e,7,2" must set the flag to 1, "300,n,8,1" to 0.
        EXPECT_EQ(dcb.fParity, c.parity != NOPARITY ? 1u : 0u);
        // The text has no field for handshaking, so these three must come out the same for every
        // row.
        EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
        EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_ENABLE);
        EXPECT_EQ(dcb.fRtsControl, RTS_CONTROL_ENABLE);
    }
}

TEST(LineDefinition, RefusesMalformedTextsAndLeavesTheRecord)
{
    for (const char* text : {"", "300", "300,n,8", "300,n,8,1,x", "300,x,8,1", "300,nn,8,1", "abc,n,8,1",
                             "0,n,8,1", "-300,n,8,1", "300,n,9,1", "300,n,4,1", "300,n,8,3", "300,n,8,"}) {
        SCOPED_TRACE(text);
        DCB dcb{};
        dcb.DCBlength = 28;
        // A mark that no text here contains: a parser that cleared the record, or stored 300
        // before finding the bad stop bits in "300,n,8,3", would fail the byte comparison.
        dcb.BaudRate = 4800;
        DCB before = dcb;
        EXPECT_FALSE(BuildCommDCBA(text, &dcb));
        EXPECT_EQ(std::memcmp(&dcb, &before, sizeof dcb), 0);
    }
    EXPECT_FALSE(BuildCommDCBA(nullptr, nullptr));
}

TEST(PortName, NumbersWithOrWithoutTheDeviceNamespace)
{
    EXPECT_EQ(varnel::ComPortNumber("COM1"), 1);
    EXPECT_EQ(varnel::ComPortNumber("\\\\.\\COM16"), 16);
    EXPECT_EQ(varnel::ComPortNumber("com3"), 3);
    for (const char* bad : {"", "COM", "COM0", "COM01", "LPT1", "COM1 ", "\\\\.\\", "\\\\?\\COM1", "COMx"})
        EXPECT_EQ(varnel::ComPortNumber(bad), 0) << bad;
}

}  // namespace
