// Access to a ratchet's state from outside its public interface, for the
// library's own tests: not part of the public headers.
#pragma once

#include <cstdint>

#include <hyldrex/ratchet.hpp>

namespace hyldrex {

struct RatchetInternals {
    /// Moves the chain counters to where a very long session would have them,
    /// so the refusal at the counter limit can be shown.
    static void set_chain_counters(Ratchet& r, uint32_t ns, uint32_t nr);
};

}  // namespace hyldrex
