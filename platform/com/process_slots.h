// Process-wide objects of the component model.
//
// The host program and every control library link this layer statically, so
// each holds its own copy of the code. What must be one per process (the
// window classes, windows and message queues that a host pumps for all its
// controls) is found through the small shared library kovcomslots, which the
// dynamic loader loads once per process: the first copy to ask creates the
// object, every later copy gets the same one. All copies come from one build,
// so they agree on the object's layout; the slot name carries its size as a
// guard.
#pragma once

#include <string>

extern "C" {
// The object stored under name, made by make() when the slot is empty.
void* KovComProcessSlot(const char* name, void* (*make)());
}

namespace kov::com {

template <class T>
T& ProcessWide(const char* name) {
    const std::string key = std::string(name) + "/" + std::to_string(sizeof(T));
    return *static_cast<T*>(KovComProcessSlot(key.c_str(), []() -> void* { return new T(); }));
}

}  // namespace kov::com
