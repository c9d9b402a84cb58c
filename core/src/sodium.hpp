// libsodium, initialised once before first use.
#pragma once

#include <sodium.h>

#include <hyldrex/secret.hpp>

namespace hyldrex::detail {

/// Runs sodium_init once per process (thread-safe: a function-local static);
/// it picks the fastest implementations for this CPU and opens the random
/// source. A failure is fatal, like a failing OS random source.
inline void sodium_ready() {
    static const bool ready = [] {
        if (sodium_init() < 0) fatal("OS CSPRNG");
        return true;
    }();
    (void)ready;
}

}  // namespace hyldrex::detail
