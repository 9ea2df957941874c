// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/app/MainApplication.h"

// Defines the program's entry point, which creates and runs the application object.
START_JUCE_APPLICATION(Brisant4::MainApplication)
