// Strict mode: HYLDREX_STRICT refuses every transport that is not anonymous.
#pragma once

namespace hyldrex::demo {

/// Whether HYLDREX_STRICT is set to something other than "" or "0".
bool strict_mode();

}  // namespace hyldrex::demo
