#pragma once

namespace TEV::OpcUa {

// Marks, for the decoding thread, where an extension object is one of the service structures of
// a response (the notifications of a publish, the history of a read) and is turned into the
// library's class for it. Everywhere else, inside values above all, a body is kept as the bytes
// it came as, so that it is written back exactly and decodes again to the same value.
class ServiceStructureScope {
public:
    explicit ServiceStructureScope(bool wanted) : previous(flag()) { flag() = wanted; }
    ~ServiceStructureScope() { flag() = previous; }
    ServiceStructureScope(const ServiceStructureScope&) = delete;
    ServiceStructureScope& operator=(const ServiceStructureScope&) = delete;

    static bool active() { return flag(); }

private:
    static bool& flag()
    {
        thread_local bool wanted = false;
        return wanted;
    }
    bool previous;
};

} // namespace TEV::OpcUa
