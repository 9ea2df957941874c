// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/Event.h"

#include <atomic>

namespace brisant {

namespace {
// Stamps a default-constructed event with the wall-clock time, the next process-wide serial and
// its own address.
std::atomic<std::int32_t> eventCounter{0};
}

Event::Event()
{
    clock_gettime(CLOCK_REALTIME, &timestamp);
    serial = eventCounter.fetch_add(1);
    selfPointer = this;
}

}  // namespace brisant
