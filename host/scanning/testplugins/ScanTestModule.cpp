// SPDX-License-Identifier: GPL-3.0-or-later
// A minimal hand-written VST3 module for exercising the plugin scanner. One source builds every
// variant through compile definitions:
//   SCAN_MODULE_CLASSES     number of effect classes the factory lists (each "<prefix> <n>")
//   SCAN_MODULE_PREFIX      class-name prefix
//   SCAN_MODULE_UID_BYTE    distinguishes the class ids of different modules
//   SCAN_MODULE_DELAY_MS    time GetPluginFactory takes before answering
//   SCAN_MODULE_CRASH       GetPluginFactory aborts the process
//   SCAN_MODULE_HANG        GetPluginFactory never returns
// It implements only what a host reads while listing the classes: the factory (with class info 2
// for category, vendor and version) and a component reporting one stereo input and output bus.

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifndef SCAN_MODULE_CLASSES
// Answers a host's plugin scan with made-up stereo effects that process no sound. The host enters
// through ModuleEntry, takes a factory from GetPluginFactory, reads class infos by index and
// passes a class id to createInstance for a component whose buses it can query. Ids and names are
// computed from the index on each call, so the listing and createInstance agree without a stored
// table. The factory and its components share no state; each lives by its own reference count.
#define SCAN_MODULE_CLASSES 1
#endif
#ifndef SCAN_MODULE_PREFIX
#define SCAN_MODULE_PREFIX "Scan Test"
#endif
#ifndef SCAN_MODULE_UID_BYTE
#define SCAN_MODULE_UID_BYTE 0
#endif
#ifndef SCAN_MODULE_DELAY_MS
#define SCAN_MODULE_DELAY_MS 0
#endif

using namespace Steinberg;

namespace
{
constexpr const char* vendorName = "Brisant Test";
constexpr const char* classVersion = "1.2.3";
constexpr const char* classCategory = "Fx|Delay";

bool sameIid (const TUID a, const TUID b)
{
    // The size is taken from the type TUID because the array parameters are really pointers;
    // sizeof (a) would compare only a pointer's worth of bytes.
    return std::memcmp (a, b, sizeof (TUID)) == 0;
}

// Cuts text that is too long and ends it with a zero, which strncpy leaves out when the text fills
// its limit. With a size of 64, a text of 70 characters keeps its first 63 and dest[63] becomes 0.
// The size must be at least 1.
void copyText (char8* dest, const char* text, size_t size)
{
    std::strncpy (dest, text, size - 1);
    dest[size - 1] = 0;
}

// Writes all 16 bytes of the caller's array: 12 of the stem, the module's own byte, two fixed ones
// and the index. Class 2 of a module built with uid byte 5 thus differs from class 1 only in the
// last byte, and from class 2 of another module only in byte 12. The index is cut to one byte, so
// ids stay distinct for up to 256 classes.
void makeClassId (int32 index, TUID cid)
{
    static constexpr char stem[] = "BrisantScanT";
    std::memcpy (cid, stem, 12);
    cid[12] = (char) SCAN_MODULE_UID_BYTE;
    cid[13] = 0x5c;
    cid[14] = 0x7a;
    cid[15] = (char) index;
}

// Names count from 1 while indices count from 0: index 0 with the default prefix gives "Scan Test
// 1".
std::string className (int32 index)
{
    return std::string (SCAN_MODULE_PREFIX) + " " + std::to_string (index + 1);
}

// Reference counting shared by both objects: a heap object that deletes itself at zero.
template <typename Base>
class RefCounted : public Base
{
public:
    uint32 PLUGIN_API addRef() override { return ++refCount; }

    uint32 PLUGIN_API release() override
    {
        // Kept in a local because the member is gone once the object has deleted itself.
        const auto remaining = --refCount;
        if (remaining == 0)
            delete this;
        return remaining;
    }

    // Virtual because release() deletes through this base; the derived object must be destroyed
    // whole.
    virtual ~RefCounted() = default;

private:
    // Starts at 1, the reference of whoever called new; that caller has to release it or hand it
    // on.
    std::atomic<uint32> refCount { 1 };
};

class ScanTestComponent final : public RefCounted<Vst::IComponent>
{
public:
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        // The three interfaces form a single inheritance chain, so one pointer serves them all. A
        // second interface base would need its own cast for its id.
        if (sameIid (iid, FUnknown_iid) || sameIid (iid, IPluginBase_iid) || sameIid (iid, Vst::IComponent_iid))
        {
            // The pointer handed out carries its own reference, which the caller must release.
            addRef();
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }

    tresult PLUGIN_API initialize (FUnknown*) override { return kResultOk; }
    tresult PLUGIN_API terminate() override { return kResultOk; }

    tresult PLUGIN_API getControllerClassId (TUID) override { return kNotImplemented; }
    tresult PLUGIN_API setIoMode (Vst::IoMode) override { return kResultOk; }

    int32 PLUGIN_API getBusCount (Vst::MediaType type, Vst::BusDirection) override
    {
        // One bus for each audio direction and none for events; getBusInfo must accept exactly the
        // indices counted here.
        return type == Vst::kAudio ? 1 : 0;
    }

    tresult PLUGIN_API getBusInfo (Vst::MediaType type, Vst::BusDirection dir, int32 index, Vst::BusInfo& bus) override
    {
        if (type != Vst::kAudio || index != 0)
            return kInvalidArgument;

        bus = {};
        bus.mediaType = type;
        bus.direction = dir;
        bus.channelCount = 2;
        bus.busType = Vst::kMain;
        bus.flags = Vst::BusInfo::kDefaultActive;
        return kResultOk;
    }

    tresult PLUGIN_API getRoutingInfo (Vst::RoutingInfo&, Vst::RoutingInfo&) override { return kNotImplemented; }
    tresult PLUGIN_API activateBus (Vst::MediaType, Vst::BusDirection, int32, TBool) override { return kResultOk; }
    tresult PLUGIN_API setActive (TBool) override { return kResultOk; }
    tresult PLUGIN_API setState (IBStream*) override { return kResultOk; }
    tresult PLUGIN_API getState (IBStream*) override { return kResultOk; }
};

class ScanTestFactory final : public RefCounted<IPluginFactory2>
{
public:
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        // Class info 2 is the newest this factory offers; a request for a later factory interface
        // gets kNoInterface.
        if (sameIid (iid, FUnknown_iid) || sameIid (iid, IPluginFactory_iid) || sameIid (iid, IPluginFactory2_iid))
        {
            addRef();
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }

    tresult PLUGIN_API getFactoryInfo (PFactoryInfo* info) override
    {
        *info = PFactoryInfo();
        copyText (info->vendor, vendorName, PFactoryInfo::kNameSize);
        info->flags = PFactoryInfo::kUnicode;
        return kResultOk;
    }

    int32 PLUGIN_API countClasses() override { return SCAN_MODULE_CLASSES; }

    tresult PLUGIN_API getClassInfo (int32 index, PClassInfo* info) override
    {
        if (index < 0 || index >= SCAN_MODULE_CLASSES)
            return kInvalidArgument;

        *info = PClassInfo();
        // Must come from the same function createInstance searches with, or a listed class could
        // not be created.
        makeClassId (index, info->cid);
        info->cardinality = PClassInfo::kManyInstances;
        copyText (info->category, kVstAudioEffectClass, PClassInfo::kCategorySize);
        // The temporary string lives until the end of this statement, long enough for the copy.
        copyText (info->name, className (index).c_str(), PClassInfo::kNameSize);
        return kResultOk;
    }

    tresult PLUGIN_API getClassInfo2 (int32 index, PClassInfo2* info) override
    {
        if (index < 0 || index >= SCAN_MODULE_CLASSES)
            return kInvalidArgument;

        *info = PClassInfo2();
        makeClassId (index, info->cid);
        info->cardinality = PClassInfo::kManyInstances;
        copyText (info->category, kVstAudioEffectClass, PClassInfo::kCategorySize);
        copyText (info->name, className (index).c_str(), PClassInfo::kNameSize);
        copyText (info->subCategories, classCategory, PClassInfo2::kSubCategoriesSize);
        copyText (info->vendor, vendorName, PClassInfo2::kVendorSize);
        copyText (info->version, classVersion, PClassInfo2::kVersionSize);
        copyText (info->sdkVersion, "VST 3.7", PClassInfo2::kVersionSize);
        return kResultOk;
    }

    tresult PLUGIN_API createInstance (FIDString cid, FIDString iid, void** obj) override
    {
        *obj = nullptr;

        // Finds the class by rebuilding each id in turn and comparing; an id that was not listed
        // ends in kInvalidArgument with *obj left null.
        for (int32 index = 0; index < SCAN_MODULE_CLASSES; ++index)
        {
            TUID classId;
            makeClassId (index, classId);

            if (sameIid (classId, cid))
            {
                auto* component = new ScanTestComponent();
                const auto result = component->queryInterface (iid, obj);
                // Drops the reference from new. On success the count goes 1, 2, 1 and the caller
                // holds the last one; for an unsupported interface it goes 1, 0, which deletes the
                // component while *obj stays null.
                component->release();
                return result;
            }
        }
        return kInvalidArgument;
    }
};
} // namespace

extern "C"
{
// A Linux host looks the entry points up by name, so they need C linkage and default visibility
// even if the module is built with hidden symbols.
__attribute__ ((visibility ("default"))) bool ModuleEntry (void*) { return true; }
__attribute__ ((visibility ("default"))) bool ModuleExit() { return true; }

__attribute__ ((visibility ("default"))) IPluginFactory* PLUGIN_API GetPluginFactory()
{
#ifdef SCAN_MODULE_CRASH
    // Raises SIGABRT, which ends the whole process and not just the calling thread.
    std::abort();
#endif
#ifdef SCAN_MODULE_HANG
    // Sleeps between turns so that the hang costs no processor time; the calling thread does not
    // come back from here.
    for (;;)
        std::this_thread::sleep_for (std::chrono::seconds (1));
#endif
    // The delay applies to every call, not only to the first after loading.
    if (SCAN_MODULE_DELAY_MS > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (SCAN_MODULE_DELAY_MS));

    // The host releases the factory when it is done with it; a fresh object per call keeps the
    // reference count honest.
    return new ScanTestFactory();
}
}
