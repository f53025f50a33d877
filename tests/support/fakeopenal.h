/*
 * Puts a table of function pointers in place of the one the engine's OpenAL wrapper calls, for as
 * long as an object of either class exists. The table's entries are static functions without an
 * object argument, so each finds its object through the static pointer behind current(), which the
 * constructor sets and the destructor clears. That allows one live object at a time. In the fake,
 * the opaque handles are its own structs: the current context leads to its open device, and that
 * to the scripted entry whose settings decide the answers.
 */
#pragma once

// OpenAL tables for tests, each put in place for its lifetime.
//
// FakeOpenAL plays a scripted machine, for what OpenAL Soft's null backend
// cannot show: no device enumeration, a device that lacks a format, opens
// without a context or has no EFX, a missing EFX entry point, an error left
// pending, a limit on sources. CountedOpenAL passes every call to OpenAL
// Soft and counts what stays open, for tests of real behaviour.

#include "openal/al.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vko::testing {

// What is open at a moment, the most sources alive at once, and the calls
// OpenAL would not take (a device closed with its sources, the current
// context destroyed).
struct OpenALCounts {
    int devices = 0;
    int contexts = 0;
    int sources = 0;
    int most_sources = 0;
    int misuses = 0;
};

class FakeOpenAL {
public:
    struct Device {
        std::string name;
        bool opens = true;
        bool makes_context = true;
        ALenum mono_ima4 = 0x1300;  // 0: the format is unknown
        ALenum stereo_ima4 = 0x1301;
        bool efx = true;
        int sources = 256;  // how many it grants
    };

    // The device list, the default device and whether the list can be asked for.
    std::vector<Device> devices;
    // Opening with a null name looks this name up in the device list, so it has to match an entry
    // there for the default device to open.
    std::string default_device;
    // Decides only the answer about ALC_ENUMERATION_EXT; alc_string hands out the list either way.
    bool enumeration = true;
    // EFX entry points alGetProcAddress does not find.
    std::set<std::string> missing_entry_points;
    // What the next alGetError reports when no call failed since.
    ALenum pending_error = AL_NO_ERROR;

    OpenALCounts counts;
    std::vector<std::string> opened;  // the names alcOpenDevice was given, "(default)" for none

    FakeOpenAL()
    {
        // Set before the table goes in, because every entry that needs state dereferences this
        // pointer; the destructor undoes the two steps in reverse order.
        current() = this;
        openal::al::set_api(&table());
    }
    ~FakeOpenAL()
    {
        openal::al::set_api(nullptr);
        current() = nullptr;
    }
    // current() holds this object's address, and a copy's destructor would take the table away
    // from the original.
    FakeOpenAL(const FakeOpenAL &) = delete;
    FakeOpenAL &operator=(const FakeOpenAL &) = delete;

private:
    struct OpenDevice {
        // Points into the fake's device vector, so the vector must not grow, shrink or be
        // reassigned while a device is open.
        const Device *device;
        int sources = 0;
    };
    struct Context {
        OpenDevice *device;
    };

    // Returns a reference to the pointer, so that the constructor and destructor can assign
    // through it.
    static FakeOpenAL *&current()
    {
        static FakeOpenAL *fake = nullptr;
        return fake;
    }
    static FakeOpenAL &fake() { return *current(); }
    static OpenDevice *of(ALCdevice *device) { return reinterpret_cast<OpenDevice *>(device); }

    static ALCdevice *open_device(const ALCchar *name)
    {
        FakeOpenAL &f = fake();
        const std::string wanted = name != nullptr ? name : f.default_device;
        // Recorded before the lookup, so attempts that fail are listed too.
        f.opened.push_back(name != nullptr ? name : "(default)");
        for (const Device &d : f.devices) {
            // An entry that does not open is passed over and the search goes on, so of two entries
            // with the same name the first that opens is taken.
            if (d.name == wanted && d.opens) {
                ++f.counts.devices;
                return reinterpret_cast<ALCdevice *>(new OpenDevice{&d});
            }
        }
        return nullptr;
    }
    static ALCboolean close_device(ALCdevice *device)
    {
        // The comparison adds 0 or 1: closing with three sources left counts as one misuse, not
        // three.
        fake().counts.misuses += of(device)->sources != 0;
        delete of(device);
        --fake().counts.devices;
        return ALC_TRUE;
    }
    static ALCcontext *create_context(ALCdevice *device, const ALCint *)
    {
        if (!of(device)->device->makes_context)
            return nullptr;
        ++fake().counts.contexts;
        return reinterpret_cast<ALCcontext *>(new Context{of(device)});
    }
    static ALCboolean make_current(ALCcontext *context)
    {
        // A null context is taken as well and leaves none current, which a caller needs before
        // destroying the context it used.
        fake()._context = reinterpret_cast<Context *>(context);
        return ALC_TRUE;
    }
    static void process_context(ALCcontext *) {}
    static void destroy_context(ALCcontext *context)
    {
        fake().counts.misuses += fake()._context == reinterpret_cast<Context *>(context);
        delete reinterpret_cast<Context *>(context);
        --fake().counts.contexts;
    }
    static ALCenum alc_error(ALCdevice *) { return ALC_NO_ERROR; }
    static void alc_integers(ALCdevice *, ALCenum, ALCsizei, ALCint *) {}
    static const ALCchar *alc_string(ALCdevice *device, ALCenum what)
    {
        FakeOpenAL &f = fake();
        // Only the two system-wide queries, made with a null device, get an answer.
        if (device != nullptr || (what != ALC_DEFAULT_DEVICE_SPECIFIER && what != ALC_DEVICE_SPECIFIER))
            return nullptr;
        if (what == ALC_DEFAULT_DEVICE_SPECIFIER)
            return f.default_device.c_str();
        // Builds the double-terminated list that ALC specifies: names A and B become A\0B\0\0. It
        // lives in a member because the caller gets a bare pointer, valid until the next list
        // query or the end of the fake.
        f._list.clear();
        for (const Device &d : f.devices)
            f._list += d.name + '\0';
        f._list += '\0';
        return f._list.data();
    }
    static ALCboolean alc_extension(ALCdevice *device, const ALCchar *name)
    {
        // A null device asks about the system, a real one about that device, so EFX is reported
        // only for an open device.
        if (device == nullptr)
            return std::string(name) == "ALC_ENUMERATION_EXT" && fake().enumeration;
        return std::string(name) == "ALC_EXT_EFX" && of(device)->device->efx;
    }
    // Reading the error clears it, as in OpenAL, so a second call in a row reports AL_NO_ERROR.
    static ALenum al_error()
    {
        FakeOpenAL &f = fake();
        const ALenum error = f.pending_error;
        f.pending_error = AL_NO_ERROR;
        return error;
    }
    static ALenum enum_value(const ALchar *name)
    {
        // Formats belong to the current context's device; before make_current every name gives 0,
        // the same answer as for an unknown format.
        const Context *context = fake()._context;
        if (context == nullptr)
            return 0;
        const std::string n = name;
        return n == "AL_FORMAT_MONO_IMA4"     ? context->device->device->mono_ima4
               : n == "AL_FORMAT_STEREO_IMA4" ? context->device->device->stereo_ima4
                                              : 0;
    }
    static void distance_model(ALenum) {}
    // The one address given for every entry point that is found: a caller can test it for null,
    // but it does nothing.
    static void unused_entry_point() {}
    static void *proc_address(const ALchar *name)
    {
        if (fake().missing_entry_points.count(name))
            return nullptr;
        return reinterpret_cast<void *>(&unused_entry_point);
    }
    static void gen_sources(ALsizei n, ALuint *out)
    {
        FakeOpenAL &f = fake();
        OpenDevice *device = f._context != nullptr ? f._context->device : nullptr;
        // All or nothing: with a limit of 256 and 250 held, a request for 10 makes 260, so none is
        // granted, the output stays untouched and the error waits for al_error.
        if (device == nullptr || device->sources + n > device->device->sources) {
            f.pending_error = AL_OUT_OF_MEMORY;
            return;
        }
        // Names count up from 1 and are not reused after deletion, so 0 never names a source.
        for (ALsizei i = 0; i < n; ++i)
            out[i] = static_cast<ALuint>(++f._last_source);
        device->sources += n;
        f.counts.sources += n;
        f.counts.most_sources = std::max(f.counts.most_sources, f.counts.sources);
    }
    static void delete_sources(ALsizei n, const ALuint *)
    {
        FakeOpenAL &f = fake();
        // Needs a current context, and takes the count from that context's device without looking
        // at the names.
        f._context->device->sources -= n;
        f.counts.sources -= n;
    }
    static void gen_buffers(ALsizei, ALuint *) {}
    static void delete_buffers(ALsizei, const ALuint *) {}
    static void buffer_data(ALuint, ALenum, const ALvoid *, ALsizei, ALsizei) {}
    // Whatever property is asked for reads as 0.
    static void buffer_integer(ALuint, ALenum, ALint *value) { *value = 0; }

    static const openal::al::Api &table()
    {
        // Filled by position, so the order must follow the members of Api. gen_sources and
        // gen_buffers have the same signature, and swapping them would still compile.
        static const openal::al::Api api{
            &open_device,   &close_device, &create_context, &make_current, &process_context,
            &destroy_context, &alc_error,  &alc_integers,   &alc_string,   &alc_extension,
            &al_error,      &enum_value,   &distance_model, &proc_address, &gen_sources,
            &delete_sources, &gen_buffers, &delete_buffers, &buffer_data,  &buffer_integer,
        };
        return api;
    }

    Context *_context = nullptr;
    std::string _list;
    int _last_source = 0;
};

class CountedOpenAL {
public:
    // No wrapper here raises misuses, so it stays 0; a close that OpenAL Soft refuses shows as a
    // device still counted.
    OpenALCounts counts;

    CountedOpenAL()
    {
        current() = this;
        openal::al::set_api(&table());
    }
    ~CountedOpenAL()
    {
        openal::al::set_api(nullptr);
        current() = nullptr;
    }
    CountedOpenAL(const CountedOpenAL &) = delete;
    CountedOpenAL &operator=(const CountedOpenAL &) = delete;

private:
    static CountedOpenAL *&current()
    {
        static CountedOpenAL *counted = nullptr;
        return counted;
    }
    static OpenALCounts &counted() { return current()->counts; }
    static const openal::al::Api &real() { return openal::al::openal_soft(); }

    static ALCdevice *open_device(const ALCchar *name)
    {
        ALCdevice *device = real().alcOpenDevice(name);
        counted().devices += device != nullptr;
        return device;
    }
    static ALCboolean close_device(ALCdevice *device)
    {
        const ALCboolean closed = real().alcCloseDevice(device);
        counted().devices -= closed != ALC_FALSE;
        return closed;
    }
    static ALCcontext *create_context(ALCdevice *device, const ALCint *attributes)
    {
        ALCcontext *context = real().alcCreateContext(device, attributes);
        counted().contexts += context != nullptr;
        return context;
    }
    static void destroy_context(ALCcontext *context)
    {
        real().alcDestroyContext(context);
        --counted().contexts;
    }
    static void gen_sources(ALsizei n, ALuint *out)
    {
        real().alGenSources(n, out);
        // alGenSources returns nothing, so the error tells whether the sources exist. Reading it
        // clears it in the library, which is why it has to be kept for the caller.
        const ALenum error = real().alGetError();
        if (error == AL_NO_ERROR) {
            counted().sources += n;
            counted().most_sources = std::max(counted().most_sources, counted().sources);
        }
        current()->_error = error;  // handed on to the caller's next alGetError
    }
    static void delete_sources(ALsizei n, const ALuint *sources)
    {
        real().alDeleteSources(n, sources);
        counted().sources -= n;
    }
    static ALenum al_error()
    {
        // Both errors are taken and cleared, and the kept one wins because it arose first. With
        // AL_OUT_OF_MEMORY kept and a later error in the library, this call returns
        // AL_OUT_OF_MEMORY and the next AL_NO_ERROR.
        const ALenum mine = current()->_error;
        current()->_error = AL_NO_ERROR;
        const ALenum theirs = real().alGetError();
        return mine != AL_NO_ERROR ? mine : theirs;
    }

    static const openal::al::Api &table()
    {
        static const openal::al::Api api = [] {
            // Starts from a copy of the real table, so calls not replaced below go straight to
            // OpenAL Soft.
            openal::al::Api a = real();
            a.alcOpenDevice = &open_device;
            a.alcCloseDevice = &close_device;
            a.alcCreateContext = &create_context;
            a.alcDestroyContext = &destroy_context;
            a.alGenSources = &gen_sources;
            a.alDeleteSources = &delete_sources;
            a.alGetError = &al_error;
            return a;
        }();
        return api;
    }

    ALenum _error = AL_NO_ERROR;
};

} // namespace vko::testing
