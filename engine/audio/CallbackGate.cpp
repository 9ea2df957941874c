// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/CallbackGate.h"

#include <thread>

namespace brisant {

void CallbackGate::close()
{
    closed.store(true);
    // The acquire load pairs with the release in leave, so a finished callback's writes are
    // visible once this reads zero.
    while (inside.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
}

void CallbackGate::settle() const
{
    while (inside.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
}

}  // namespace brisant
