/*
 * Provides the program's entry point, through which JUCE creates and runs MainApplication.
 */
#include "host/app/MainApplication.h"

START_JUCE_APPLICATION(Brisant4::MainApplication)
