// The slots of the process-wide objects (built as the shared library kovcomslots).
#include "platform/com/process_slots.h"

#include <map>
#include <mutex>
#include <string>

namespace {

struct Slots {
    std::mutex lock;
    std::map<std::string, void*> objects;
};

Slots& TheSlots() {
    static Slots* slots = new Slots();  // lives to the end of the process
    return *slots;
}

}  // namespace

extern "C" void* KovComProcessSlot(const char* name, void* (*make)()) {
    Slots& s = TheSlots();
    std::lock_guard<std::mutex> guard(s.lock);
    void*& object = s.objects[name != nullptr ? name : ""];
    if (object == nullptr && make != nullptr) object = make();
    return object;
}
