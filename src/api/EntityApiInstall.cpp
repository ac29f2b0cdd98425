// Installs the entity sets' handlers in the HTTP server before main() runs. The build links this
// file into every program that links the application rather than taking it from the library
// archive, where nothing would refer to it and the linker would leave it out.

#include "api/EntityFrame.h"
#include "http/EntityApi.h"

namespace {

[[maybe_unused]] const bool entityApiInstalled = [] {
    EntityApi::install({&getEntities, &postEntities});
    return true;
}();

} // namespace
