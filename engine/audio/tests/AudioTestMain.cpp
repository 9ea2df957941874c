// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/tests/JackIsolation.h"

#include <gtest/gtest.h>

// Runs the registered tests within this process's own JACK files.
int main(int argc, char** argv)
{
    // Must come before any test spawns jackd.
    brisant::testing::JackIsolation::enterPrivateShm();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
