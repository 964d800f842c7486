// The chip emulator's UARTs and transfers through libftdi1 and libusb: rates,
// framing, modem lines, packets, overruns, faults and asynchronous transfers.
#include "usbemu_fixture.h"

using namespace usbemutest;

namespace {

// Each rate goes through libftdi's own divisor calculation, and the emulator then decodes the
// request back to a rate, so an error in the decoding shows as a wrong rate on that chip type.
TEST_F(UsbEmu, BaudRateDivisorsDecodeToTheRateAskedOnEveryChip)
{
    const int types[] = {USBEMU_FT232AM, USBEMU_FT232BM, USBEMU_FT2232C, USBEMU_FT232R};
    for (int type : types) {
        const int id = Plug(type);
        ftdi_context* f = Open(id);
        for (int baud : {300, 9600, 57600, 115200}) {
            SCOPED_TRACE(std::to_string(type) + " at " + std::to_string(baud));
            ASSERT_EQ(ftdi_set_baudrate(f, baud), 0);
            const double rate = State(id).channel[0].baud;
            // The bound scales with the rate: 9 baud at 300, 3456 at 115200. The exact divisors
            // are checked further down.
            EXPECT_LT(std::fabs(rate - baud), 0.03 * baud) << rate;
        }
    }
    // A sub-integer divisor: 57600 is 3 MHz / 52.125.
    const int r = Plug(USBEMU_FT232R);
    ASSERT_EQ(ftdi_set_baudrate(Open(r), 57600), 0);
    // This comes to 57553.96 baud. Dropping the fraction would give 3 MHz / 52 = 57692.31, far
    // outside the 0.5 allowed.
    EXPECT_NEAR(State(r).channel[0].baud, 3e6 / 52.125, 0.5);

    // The FT2232C takes the channel in wIndex's low byte and divisor bit 16
    // (3/8 and up) in its high byte; libftdi 1.5 sends neither.
    const int c = Plug(USBEMU_FT2232C);
    ftdi_context* f = Open(c);
    // In 0x0102 the low byte 2 picks channel B and the high byte 1 is divisor bit 16. With 52 in
    // wValue and its two top bits clear, that bit alone means 3/8, so the divisor is 52.375.
    ASSERT_EQ(libusb_control_transfer(f->usb_dev, FTDI_DEVICE_OUT_REQTYPE, SIO_SET_BAUDRATE_REQUEST, 52, 0x0102,
                                      nullptr, 0, 1000),
              0);
    EXPECT_NEAR(State(c).channel[1].baud, 3e6 / 52.375, 0.5);
    // Channel A has had no request yet and must still show its starting rate.
    EXPECT_NEAR(State(c).channel[0].baud, 9600, 0.5);
    ftdi_context* b = Open(c, INTERFACE_B);
    ASSERT_EQ(ftdi_set_baudrate(b, 115200), 0);
    EXPECT_NEAR(State(c).channel[0].baud, 3e6 / 26, 0.5) << "libftdi's request for B lands on A";
    EXPECT_NEAR(State(c).channel[1].baud, 3e6 / 52.375, 0.5);
}

// The contents prove that no byte is lost or reordered, and the lower time bound proves that the
// emulator paces the line instead of passing data on at once.
TEST_F(UsbEmu, DataMovesBothWaysAtTheLineRate)
{
    const struct {
        int baud;
        int bytes;
    } cases[] = {{300, 24}, {115200, 3000}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.baud);
        Pty pty;
        ASSERT_GE(pty.com, 0);
        // Both ends need the same rate, or the bytes would arrive corrupted.
        pty.Configure(k.baud);
        const int id = Plug(USBEMU_FT232R, &pty);
        ftdi_context* f = Open(id);
        ASSERT_EQ(ftdi_set_baudrate(f, k.baud), 0);
        ASSERT_EQ(ftdi_set_line_property(f, BITS_8, STOP_BIT_1, NONE), 0);
        // A byte takes ten bits on the line: start, eight data, stop. 24 bytes at 300 baud last
        // 800 ms; 3000 bytes last about 260 ms at the 115385 baud the divisor really gives, which
        // is why the decoded rate is used here.
        const double lineMs = k.bytes * 10 * 1000.0 / State(id).channel[0].baud;

        std::string out;
        // The step of 7 is odd, so the pattern runs through all 256 values before it repeats, zero
        // and control characters included.
        for (int i = 0; i < k.bytes; ++i)
            out += static_cast<char>(i * 7 + 1);
        // The clock starts before the write, so the time also covers bytes that leave while the
        // call is still feeding the chip.
        auto start = Clock::now();
        ASSERT_EQ(ftdi_write_data(f, reinterpret_cast<const unsigned char*>(out.data()), k.bytes), k.bytes);
        // The wait outlasts the upper bound below (2100 ms against 1290 at 300 baud), so a slow
        // line fails on its time and not on missing data.
        EXPECT_EQ(pty.Read(out.size(), static_cast<int>(lineMs * 2 + 500)), out);
        double took = msSince(start);
        EXPECT_GT(took, lineMs * 0.95);
        // Slack for a machine busy with other work: a late wake-up, not a slow pace.
        EXPECT_LT(took, lineMs * 1.3 + 250);

        std::string in;
        // This pattern runs downwards, so an echo of the first direction could not pass for it.
        for (int i = 0; i < k.bytes; ++i)
            in += static_cast<char>(255 - i * 3);
        start = Clock::now();
        ASSERT_EQ(::write(pty.com, in.data(), in.size()), static_cast<ssize_t>(in.size()));
        std::string got;
        while (got.size() < in.size() && msSince(start) < lineMs * 2 + 500) {
            unsigned char buf[4096];
            // Zero is a normal result here: libftdi strips the status bytes, and a status-only
            // packet leaves nothing. The loop goes on until the data or the time runs out.
            const int n = ftdi_read_data(f, buf, sizeof buf);
            ASSERT_GE(n, 0);
            got.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
        }
        took = msSince(start);
        EXPECT_EQ(got, in);
        EXPECT_GT(took, lineMs * 0.95);
        EXPECT_LT(took, lineMs * 1.3 + 250);
        EXPECT_EQ(State(id).channel[0].rx_overruns, 0u);
    }
}

// A rate mismatch must change the bytes but not their number, in both directions, and the chip
// must report it in its line status.
TEST_F(UsbEmu, BytesFramedDifferentlyOnTheComSideArriveCorrupted)
{
    Pty pty;
    // The COM side stays at 9600 while the chip goes to 115200, twelve times as fast.
    pty.Configure(9600);
    const int id = Plug(USBEMU_FT232R, &pty);
    ftdi_context* f = Open(id);
    ASSERT_EQ(ftdi_set_baudrate(f, 115200), 0);
    const std::string text = "ABCDEFGH";
    ASSERT_EQ(ftdi_write_data(f, reinterpret_cast<const unsigned char*>(text.data()), 8), 8);
    const std::string seen = pty.Read(8, 500);
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_NE(seen, text);

    ASSERT_EQ(::write(pty.com, text.data(), 8), 8);
    std::vector<unsigned char> buf;
    std::string got;
    bool framing = false;
    const auto start = Clock::now();
    while (got.size() < 8 && msSince(start) < 1000) {
        ASSERT_EQ(BulkIn(f, buf, 64, 1000), 0);
        // Bit 3 of the second status byte is the framing error. It is collected over all packets,
        // since it need not be set in each one.
        framing = framing || (buf[1] & 0x08);
        // A 64-byte read holds one packet at most, so there is a single two-byte status header to
        // skip. A longer read would have one at every 64th byte.
        got.append(buf.begin() + 2, buf.end());
    }
    EXPECT_EQ(got.size(), 8u);
    EXPECT_NE(got, text);
    EXPECT_TRUE(framing);
}

TEST_F(UsbEmu, ModemLinesFollowTheNullModemWiring)
{
    Pty pty;
    const int id = Plug(USBEMU_FT232R, &pty);
    ftdi_context* f = Open(id);
    // Reads the chip's inputs by control request and from a bulk packet, which must agree in the
    // upper four bits. It returns CTS (0x10) and DSR (0x20) only; ring and carrier are masked off.
    auto chipInputs = [&] {
        unsigned short s = 0;
        EXPECT_EQ(ftdi_poll_modem_status(f, &s), 0);
        std::vector<unsigned char> buf;
        EXPECT_EQ(BulkIn(f, buf, 64, 1000), 0);
        // A packet too short for a status byte gives -1, which no masked status can equal.
        EXPECT_EQ(buf.size() >= 2 ? buf[0] & 0xF0 : -1, s & 0xF0) << "the packet's status byte";
        return s & 0x30;
    };
    EXPECT_EQ(pty.Lines(), 0);
    EXPECT_EQ(chipInputs(), 0);

    ASSERT_EQ(ftdi_setdtr(f, 1), 0);
    EXPECT_EQ(pty.Lines(), TIOCM_DSR);
    ASSERT_EQ(ftdi_setrts(f, 1), 0);
    EXPECT_EQ(pty.Lines(), TIOCM_DSR | TIOCM_CTS);
    // One request changes both lines, DTR off and RTS on.
    ASSERT_EQ(ftdi_setdtr_rts(f, 0, 1), 0);
    EXPECT_EQ(pty.Lines(), TIOCM_CTS);

    pty.SetLine(TIOCM_RTS, true);
    EXPECT_EQ(chipInputs(), 0x10);  // CTS
    pty.SetLine(TIOCM_DTR, true);
    EXPECT_EQ(chipInputs(), 0x30);  // and DSR
    pty.SetLine(TIOCM_RTS, false);
    EXPECT_EQ(chipInputs(), 0x20);

    // A cut wire keeps its far end inactive whatever the near end does.
    ASSERT_EQ(api.fault(id, USBEMU_CUT_LINES, USBEMU_DTR | USBEMU_DSR), 0);
    // DTR goes on here, yet the COM side sees only CTS. The chip loses DSR although the COM side
    // still holds its DTR on; its CTS is off because RTS was dropped before the cut.
    ASSERT_EQ(ftdi_setdtr(f, 1), 0);
    EXPECT_EQ(pty.Lines(), TIOCM_CTS);
    EXPECT_EQ(chipInputs(), 0);
    // The DTR set during the cut shows as soon as the wire is whole again, so the chip's output
    // state was kept.
    ASSERT_EQ(api.fault(id, USBEMU_CUT_LINES, 0), 0);
    EXPECT_EQ(pty.Lines(), TIOCM_DSR | TIOCM_CTS);
}

TEST_F(UsbEmu, BulkInSendsFullPacketsAndStatusOnlyPacketsAtTheLatency)
{
    Pty pty;
    pty.Configure(115200);
    const int id = Plug(USBEMU_FT232R, &pty);
    ftdi_context* f = Open(id);
    ASSERT_EQ(ftdi_set_baudrate(f, 115200), 0);
    std::vector<unsigned char> buf;
    for (int latency : {16, 60}) {
        ASSERT_EQ(ftdi_set_latency_timer(f, static_cast<unsigned char>(latency)), 0);
        unsigned char back = 0;
        ASSERT_EQ(ftdi_get_latency_timer(f, &back), 0);
        EXPECT_EQ(back, latency);
        // Without this read the timed one could end early with a packet left from before.
        ASSERT_EQ(BulkIn(f, buf, 4096, 1000), 0);  // whatever was due
        const auto start = Clock::now();
        ASSERT_EQ(BulkIn(f, buf, 4096, 1000), 0);
        // Two bytes are the status header alone, sent because the latency ran out with no data.
        EXPECT_EQ(buf.size(), 2u);
        // The accepted ranges, 14 to 56 ms and 58 to 100 ms, do not overlap, so a chip that
        // ignored the setting would fail one of them.
        EXPECT_GT(msSince(start), latency - 2);
        EXPECT_LT(msSince(start), latency + 40);
    }

    // 150 bytes waiting: two full packets, then the rest in a short one.
    const std::string text(150, 'x');
    ASSERT_EQ(::write(pty.com, text.data(), text.size()), 150);
    // 150 bytes take 13 ms at this rate. Nobody reads meanwhile, so all of them stay in the FIFO,
    // which has room for 256.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_EQ(State(id).channel[0].rx_fifo, 150);
    ASSERT_EQ(BulkIn(f, buf, 4096, 1000), 0);
    // Each full packet carries 62 data bytes after its two status bytes: 62 + 62 + 26 = 150.
    ASSERT_EQ(buf.size(), 64u + 64u + 28u);
    // The status header repeats at every packet start. 0x60 is both transmitter-empty bits, as the
    // chip has nothing to send.
    for (std::size_t p : {0u, 64u, 128u})
        EXPECT_EQ(buf[p + 1] & 0x60, 0x60) << "line status of the packet at " << p;
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 'x'), 150);
}

TEST_F(UsbEmu, ReceiveFifoOverrunsWhenNobodyReads)
{
    const struct {
        int type;
        int fifo;
    } cases[] = {{USBEMU_FT232R, 256}, {USBEMU_FT232BM, 384}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.type);
        Pty pty;
        pty.Configure(115200);
        const int id = Plug(k.type, &pty);
        ftdi_context* f = Open(id);
        ASSERT_EQ(ftdi_set_baudrate(f, 115200), 0);
        const std::string text(600, 'y');
        ASSERT_EQ(::write(pty.com, text.data(), text.size()), 600);
        // 600 bytes need about 52 ms, so by now the whole text has met a FIFO that nobody emptied.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const usbemu_state s = State(id);
        EXPECT_EQ(s.channel[0].rx_fifo, k.fifo);
        // 344 bytes are lost on the FT232R and 216 on the FT232BM.
        EXPECT_EQ(s.channel[0].rx_overruns, 600u - k.fifo);

        std::vector<unsigned char> buf;
        // One read drains the FIFO: 4096 bytes have room for 384 data bytes and the headers of
        // their seven packets.
        ASSERT_EQ(BulkIn(f, buf, 4096, 1000), 0);
        ASSERT_GE(buf.size(), 2u);
        EXPECT_EQ(buf[1] & 0x02, 0x02) << "overrun in the line status";
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 'y'), k.fifo);
        ASSERT_EQ(BulkIn(f, buf, 4096, 1000), 0);
        EXPECT_EQ(buf[1] & 0x02, 0) << "reported once";
    }
}

TEST_F(UsbEmu, FaultsFailTransfersAsTheHardwareWould)
{
    const struct {
        int fault;
        bool in;
        int rc;
    } cases[] = {
        {USBEMU_STALL_IN, true, LIBUSB_ERROR_PIPE},
        {USBEMU_STALL_OUT, false, LIBUSB_ERROR_PIPE},
        {USBEMU_TIMEOUT_IN, true, LIBUSB_ERROR_TIMEOUT},
        {USBEMU_TIMEOUT_OUT, false, LIBUSB_ERROR_TIMEOUT},
    };
    const int id = Plug(USBEMU_FT232R);
    ftdi_context* f = Open(id);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.fault);
        ASSERT_EQ(api.fault(id, k.fault, 1), 0);
        unsigned char buf[256] = {};
        // The -1 shows that a failing transfer still writes its count.
        int got = -1;
        const auto start = Clock::now();
        // libftdi names endpoints from the chip's side, so the host reads from out_ep and writes
        // to in_ep.
        const int rc = libusb_bulk_transfer(f->usb_dev, static_cast<unsigned char>(k.in ? f->out_ep : f->in_ep), buf,
                                            k.in ? 256 : 10, &got, 150);
        EXPECT_EQ(rc, k.rc);
        EXPECT_EQ(got, 0);
        // A timeout must use up nearly all of its 150 ms; a stall may fail at once.
        if (k.rc == LIBUSB_ERROR_TIMEOUT) {
            EXPECT_GE(msSince(start), 145);
        }
        ASSERT_EQ(api.fault(id, k.fault, 0), 0);
        // With the fault off the same transfer works again, without a clear-halt. The read needs
        // no data, since a status packet ends it.
        EXPECT_EQ(libusb_bulk_transfer(f->usb_dev, static_cast<unsigned char>(k.in ? f->out_ep : f->in_ep), buf,
                                       k.in ? 256 : 10, &got, 150),
                  0);
    }

    // Pulled out in the middle of a write: what went before counts, then NO_DEVICE for good.
    ASSERT_EQ(ftdi_set_baudrate(f, 115200), 0);
    ASSERT_EQ(api.fault(id, USBEMU_UNPLUG_AFTER_BYTES, 1000), 0);
    std::vector<unsigned char> data(4096, 0x55);
    int sent = 0;
    EXPECT_EQ(libusb_bulk_transfer(f->usb_dev, static_cast<unsigned char>(f->in_ep), data.data(), 4096, &sent, 5000),
              LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(sent, 1000);
    EXPECT_FALSE(State(id).plugged);
    unsigned short status = 0;
    EXPECT_LT(ftdi_poll_modem_status(f, &status), 0);
    // libftdi returns its own error codes, so the raw call checks libusb's.
    EXPECT_EQ(libusb_control_transfer(f->usb_dev, FTDI_DEVICE_IN_REQTYPE, SIO_POLL_MODEM_STATUS_REQUEST, 0, 1,
                                      data.data(), 2, 1000),
              LIBUSB_ERROR_NO_DEVICE);
    ASSERT_EQ(api.replug(id), 0);
    EXPECT_EQ(libusb_control_transfer(f->usb_dev, FTDI_DEVICE_IN_REQTYPE, SIO_POLL_MODEM_STATUS_REQUEST, 0, 1,
                                      data.data(), 2, 1000),
              LIBUSB_ERROR_NO_DEVICE)
        << "an old handle stays dead";

    // Pulled out while a read waits; the waiting call returns at once.
    ftdi_context* g = Open(id);
    // The longest latency keeps a status packet from ending the idle read before the chip is
    // pulled.
    ASSERT_EQ(ftdi_set_latency_timer(g, 255), 0);
    std::thread puller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        api.unplug(id);
    });
    std::vector<unsigned char> buf;
    BulkIn(g, buf, 4096, 1000);  // the due status packet
    const auto start = Clock::now();
    EXPECT_EQ(BulkIn(g, buf, 4096, 5000), LIBUSB_ERROR_NO_DEVICE);
    // Far below the 5000 ms timeout, so only the unplugging can have ended the read.
    EXPECT_LT(msSince(start), 200);
    puller.join();
}

TEST_F(UsbEmu, AsynchronousTransfersCompleteInTheEventLoopAndCancel)
{
    Pty pty;
    pty.Configure(115200);
    const int id = Plug(USBEMU_FT232R, &pty);
    ftdi_context* f = Open(id);
    ASSERT_EQ(ftdi_set_baudrate(f, 115200), 0);

    // libftdi's own asynchronous write.
    unsigned char text[] = "async";
    ftdi_transfer_control* tc = ftdi_write_data_submit(f, text, 5);
    ASSERT_NE(tc, nullptr);
    // This call runs the event loop until the write is done and also frees tc.
    EXPECT_EQ(ftdi_transfer_data_done(tc), 5);
    EXPECT_EQ(pty.Read(5, 500), "async");

    // The flag is an int because libusb's event loop takes its address; the call count reveals a
    // callback run twice.
    struct Done {
        int calls = 0;
        int completed = 0;
    } done;
    libusb_transfer* t = libusb_alloc_transfer(0);
    std::vector<unsigned char> buf(4096);
    libusb_fill_bulk_transfer(
        t, f->usb_dev, static_cast<unsigned char>(f->out_ep), buf.data(), 4096,
        [](libusb_transfer* x) {
            auto* d = static_cast<Done*>(x->user_data);
            ++d->calls;
            d->completed = 1;
        },
        &done, 1000);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    ::write(pty.com, "in", 2);
    // Each pass waits a second at most and ends early once the callback has set the flag.
    while (!done.completed) {
        timeval tv{1, 0};
        ASSERT_EQ(libusb_handle_events_timeout_completed(f->usb_ctx, &tv, &done.completed), 0);
    }
    EXPECT_EQ(t->status, LIBUSB_TRANSFER_COMPLETED);
    // Two bytes are enough, as the transfer may complete with a bare status packet before the COM
    // side's bytes have arrived.
    EXPECT_GE(t->actual_length, 2);

    // The fault keeps the transfer from completing by itself, so there is something to cancel.
    ASSERT_EQ(api.fault(id, USBEMU_TIMEOUT_IN, 1), 0);
    done = Done{};
    // Zero means no time limit in libusb, which leaves the cancellation as the way out.
    t->timeout = 0;
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    // Cancelling only asks for the end. The callback still has to run in the event loop before the
    // transfer may be freed.
    ASSERT_EQ(libusb_cancel_transfer(t), 0);
    while (!done.completed) {
        timeval tv{1, 0};
        ASSERT_EQ(libusb_handle_events_timeout_completed(f->usb_ctx, &tv, &done.completed), 0);
    }
    EXPECT_EQ(t->status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(done.calls, 1);
    libusb_free_transfer(t);
}

}  // namespace
