#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

// Makes the one implementation of `Product` that the build holds. The subsystem that implements
// it registers its maker; until one does, create() gives an empty pointer and the program runs
// without that part.
template <typename Product, typename... Arguments>
class PluggableFactory {
public:
    using Maker = std::function<std::shared_ptr<Product>(Arguments...)>;

    // Replaces an earlier maker; an empty one unregisters.
    static void registerMaker(Maker maker)
    {
        std::lock_guard lock(state().mutex);
        state().maker = std::move(maker);
    }

    static bool isRegistered()
    {
        std::lock_guard lock(state().mutex);
        return static_cast<bool>(state().maker);
    }

    // Empty when no implementation is part of the build.
    static std::shared_ptr<Product> create(Arguments... arguments)
    {
        Maker maker;
        {
            std::lock_guard lock(state().mutex);
            maker = state().maker;
        }
        return maker ? maker(std::forward<Arguments>(arguments)...) : std::shared_ptr<Product>();
    }

private:
    struct State {
        std::mutex mutex;
        Maker maker;
    };

    static State& state()
    {
        static State instance;
        return instance;
    }
};
