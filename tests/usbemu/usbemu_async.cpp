// libusb's asynchronous transfers: each runs on a thread of its own and
// completes in the caller's libusb_handle_events*, as libusb delivers them.
#include <stdlib.h>
#include <unistd.h>

#include <new>

#include "usbemu_detail.h"

using namespace usbemu::detail;

namespace {

// Runs each submitted bulk or control transfer on a thread of its own and hands the finished
// transfer to whoever handles the context's events. A private block in front of the public
// libusb_transfer holds that thread, its cancel flag and the in-flight mark. Submitting starts the
// worker, which fills in length and status and queues the transfer on the context; the event call
// then joins the worker, clears the mark and runs the callback. A transfer can thus be submitted
// again only once its completion is being handled, at the earliest from its own callback.
struct TransferPriv {
    std::thread worker;
    std::atomic<bool> cancel{false};
    bool inflight = false;
    libusb_context* ctx = nullptr;
};
// Rounded up to a multiple of 16 so that the libusb_transfer behind the block stays aligned: a
// size of 40 would give 55 & ~15 = 48.
constexpr std::size_t kPrivSize = (sizeof(TransferPriv) + 15) & ~std::size_t(15);

TransferPriv* privOf(libusb_transfer* t)
{
    return reinterpret_cast<TransferPriv*>(reinterpret_cast<char*>(t) - kPrivSize);
}

}  // namespace

extern "C" {

// ---- asynchronous transfers --------------------------------------------------

struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int isoPackets)
{
    if (isoPackets < 0)
        return nullptr;
    const std::size_t size =
        kPrivSize + sizeof(libusb_transfer) + static_cast<std::size_t>(isoPackets) * sizeof(libusb_iso_packet_descriptor);
    void* raw = std::calloc(1, size);
    if (!raw)
        return nullptr;
    // calloc runs no constructors, so the thread and the atomic are constructed in place;
    // libusb_free_transfer has to destroy them by hand before freeing.
    new (raw) TransferPriv;
    auto* t = reinterpret_cast<libusb_transfer*>(static_cast<char*>(raw) + kPrivSize);
    t->num_iso_packets = isoPackets;
    return t;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* t)
{
    if (!t)
        return;
    TransferPriv* p = privOf(t);
    if (p->worker.joinable()) {
        // The flag is set before the wake-up, and the worker is joined before the buffer and the
        // block go, because it uses both until it ends.
        p->cancel = true;
        if (t->dev_handle) {
            std::lock_guard<std::mutex> lk(t->dev_handle->chip->m);
            t->dev_handle->chip->cv.notify_all();
        }
        p->worker.join();
    }
    if ((t->flags & LIBUSB_TRANSFER_FREE_BUFFER) && t->buffer)
        std::free(t->buffer);
    p->~TransferPriv();
    std::free(p);
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* t)
{
    if (!t || !t->dev_handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    TransferPriv* p = privOf(t);
    if (p->inflight)
        return LIBUSB_ERROR_BUSY;
    if (t->type != LIBUSB_TRANSFER_TYPE_BULK && t->type != LIBUSB_TRANSFER_TYPE_CONTROL)
        return LIBUSB_ERROR_NOT_SUPPORTED;
    {
        std::lock_guard<std::mutex> lk(t->dev_handle->chip->m);
        if (!liveLocked(t->dev_handle))
            return LIBUSB_ERROR_NO_DEVICE;
    }
    // Assigning to a std::thread that is still joinable would terminate the program.
    if (p->worker.joinable())
        p->worker.join();
    libusb_context* ctx = contextOf(t->dev_handle->dev->ctx);
    if (!ctx)
        return LIBUSB_ERROR_INVALID_PARAM;
    p->ctx = ctx;
    // Set before the thread starts, since the worker reads ctx and cancel at once; clearing cancel
    // keeps an earlier cancellation from ending this run.
    p->inflight = true;
    p->cancel = false;
    p->worker = std::thread([t, p] {
        int actual = 0, rc = 0;
        if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
            const unsigned char* s = t->buffer;
            // The setup packet is little-endian: bytes 0x34, 0x12 give 0x1234. The data stage
            // follows its 8 bytes in the same buffer.
            const uint16_t value = static_cast<uint16_t>(s[2] | (s[3] << 8));
            const uint16_t index = static_cast<uint16_t>(s[4] | (s[5] << 8));
            const uint16_t length = static_cast<uint16_t>(s[6] | (s[7] << 8));
            rc = doControl(t->dev_handle, s[0], s[1], value, index, t->buffer + LIBUSB_CONTROL_SETUP_SIZE, length);
            // A positive result is the byte count, so it moves to actual and rc becomes 0 for the
            // status switch below.
            actual = rc > 0 ? rc : 0;
            rc = rc > 0 ? 0 : rc;
        } else {
            rc = doBulk(t->dev_handle, t->endpoint, t->buffer, t->length, &actual, t->timeout, &p->cancel);
        }
        t->actual_length = actual;
        switch (rc) {
        case 0: t->status = LIBUSB_TRANSFER_COMPLETED; break;
        case LIBUSB_ERROR_TIMEOUT: t->status = LIBUSB_TRANSFER_TIMED_OUT; break;
        case LIBUSB_ERROR_PIPE: t->status = LIBUSB_TRANSFER_STALL; break;
        case LIBUSB_ERROR_NO_DEVICE: t->status = LIBUSB_TRANSFER_NO_DEVICE; break;
        case kCancelled: t->status = LIBUSB_TRANSFER_CANCELLED; break;
        default: t->status = LIBUSB_TRANSFER_ERROR; break;
        }
        std::lock_guard<std::mutex> g(p->ctx->m);
        p->ctx->done.push_back(t);
        p->ctx->signalLocked();
    });
    return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer* t)
{
    if (!t)
        return LIBUSB_ERROR_INVALID_PARAM;
    TransferPriv* p = privOf(t);
    if (!p->inflight)
        return LIBUSB_ERROR_NOT_FOUND;
    // Only asks for the end: the transfer still completes through the event call. Control
    // transfers are not given the flag and finish with their own result.
    p->cancel = true;
    std::lock_guard<std::mutex> lk(t->dev_handle->chip->m);
    t->dev_handle->chip->cv.notify_all();
    return 0;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed)
{
    ctx = contextOf(ctx);
    if (!ctx)
        return LIBUSB_ERROR_INVALID_PARAM;
    const auto wait = tv ? std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec)
                         : std::chrono::microseconds(std::chrono::seconds(60));
    std::deque<libusb_transfer*> done;
    std::deque<BusEvent> hotplug;
    {
        std::unique_lock<std::mutex> lk(ctx->m);
        ctx->cv.wait_for(lk, wait,
                         [&] { return !ctx->done.empty() || !ctx->hotplug.empty() || (completed && *completed); });
        // Both queues are taken out under the lock and worked off without it, because callbacks
        // may call functions that lock the context again. Reading the eventfd in the same section
        // resets it together with the queues.
        done.swap(ctx->done);
        hotplug.swap(ctx->hotplug);
        std::uint64_t count = 0;
        if (::read(ctx->eventFd, &count, sizeof count) < 0) {
            // nothing was signalled
        }
    }
    deliverHotplug(ctx, hotplug);
    for (libusb_transfer* t : done) {
        TransferPriv* p = privOf(t);
        p->worker.join();
        p->inflight = false;
        // Read before the callback, which may itself free the transfer when the flag is not set.
        const auto flags = t->flags;
        if (t->callback)
            t->callback(t);
        if (flags & LIBUSB_TRANSFER_FREE_TRANSFER)
            libusb_free_transfer(t);
    }
    return 0;
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv)
{
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events(libusb_context* ctx)
{
    timeval tv{60, 0};
    return libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context* ctx, int* completed)
{
    timeval tv{60, 0};
    return libusb_handle_events_timeout_completed(ctx, &tv, completed);
}

}  // extern "C"
