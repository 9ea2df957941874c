// SPDX-License-Identifier: GPL-3.0-or-later
// An LV2 stereo pass-through whose instantiation kills its process, as a plugin broken by its
// first use would: its metadata lists cleanly, loading it into a slot crashes the host.
#include <lv2/core/lv2.h>

#include <signal.h>
#include <stddef.h>

#define LOAD_CRASH_URI "urn:brisant:test:load-crash"

static LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundle,
                              const LV2_Feature* const* features)
{
    (void) descriptor;
    (void) rate;
    (void) bundle;
    (void) features;
    raise(SIGSEGV);
    return NULL;
}

static void connect_port(LV2_Handle instance, uint32_t port, void* data)
{
    (void) instance;
    (void) port;
    (void) data;
}

static void run(LV2_Handle instance, uint32_t frames)
{
    (void) instance;
    (void) frames;
}

static void cleanup(LV2_Handle instance) { (void) instance; }

static const LV2_Descriptor descriptor = {
    LOAD_CRASH_URI, instantiate, connect_port, NULL, run, NULL, cleanup, NULL,
};

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    return index == 0 ? &descriptor : NULL;
}
