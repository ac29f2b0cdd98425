#pragma once

#include <memory>

// The end of an object's destruction, for a thread that must not go on while the object is still
// being destroyed on another one. A weak reference to the object itself expires as soon as its last
// reference is dropped, before the destructors run on the thread that dropped it; the watch of this
// base expires only after them. Named first among the bases, so that it is destroyed last.
class DestructionWatch {
public:
    std::weak_ptr<const void> destructionWatch() const { return token; }

protected:
    DestructionWatch() = default;
    ~DestructionWatch() = default;
    // A copy is another object, with a watch of its own.
    DestructionWatch(const DestructionWatch& /*other*/) {}
    // Assignment keeps the watch of the object assigned to.
    DestructionWatch& operator=(const DestructionWatch& other)
    {
        if (this == &other) {
            return *this;
        }
        return *this;
    }

private:
    std::shared_ptr<const int> token = std::make_shared<const int>(0);
};
