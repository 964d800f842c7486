// A board's port reset on the simulated bench: it leaves the bus and comes
// back at its place, its EEPROM reloaded; and the clones whose EEPROM shows
// a write only until then.
#include "sim/BenchImpl.h"

namespace varnel::sim {

FT_STATUS Bench::Impl::CyclePort(FT_HANDLE h)
{
    FT_STATUS s;
    BoardRt* b = Use(h, "FT_CyclePort", false, s);
    auto it = usbHandles.find(reinterpret_cast<std::uintptr_t>(h));
    if (it != usbHandles.end()) {
        it->second.closed = true;  // the reset takes the handle, as a replug would
        it->second.programError.clear();
        WakeSleepers();
    }
    if (!b)
        return s;
    b->st.open = false;
    // Power-up reloads the EEPROM: a clone's part shows what it had before.
    if (b->cloneSaved) {
        b->image = b->cloneImage;
        b->st.config.eeprom = b->cloneContents;
        b->cloneSaved = false;
    }
    const std::int64_t now = Now();
    DoUnplug(*b, now);
    b->backAt = now + kPortCycleMs * kNsPerMs;
    return FT_OK;
}

void Bench::Impl::ComeBack()
{
    const std::int64_t now = Now();
    for (auto& b : boards) {
        if (b->backAt < 0 || b->st.plugged || now < b->backAt)
            continue;
        b->backAt = -1;
        if (PluggedAt(b->st.location))
            continue;  // another board took its place meanwhile
        b->st.plugged = true;
        PostEvent(true, b->st.location);
        Notify();
    }
}

void Bench::Impl::CloneBeforeWrite(BoardRt& b)
{
    if (b.cloneSaved || !(b.st.faults.cloneForgets || b.st.faults.cloneCache))
        return;
    b.cloneSaved = true;
    b.cloneImage = b.image;
    b.cloneContents = b.st.config.eeprom;
}

void Bench::Impl::CloneAfterWrite(BoardRt& b)
{
    // A cache answers the reads; the part itself, as the bench shows it, is unchanged.
    if (b.cloneSaved && b.st.faults.cloneCache && !b.image.empty()) {
        const EepromContents shown = b.cloneContents;
        b.st.config.eeprom = shown;
    }
}

}  // namespace varnel::sim
