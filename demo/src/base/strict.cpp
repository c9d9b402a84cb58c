#include "base/strict.hpp"

#include <cstdlib>
#include <string_view>

namespace hyldrex::demo {

bool strict_mode() {
    const char* v = std::getenv("HYLDREX_STRICT");
    return v != nullptr && !std::string_view{v}.empty() && std::string_view{v} != "0";
}

}  // namespace hyldrex::demo
