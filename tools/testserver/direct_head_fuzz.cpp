// Request heads as the listener reads them before choosing who answers. Nothing may crash or
// read past the bytes, and a head it takes lies within them with a body within its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tools/testserver/keep_alive_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string_view> paths = {"/client/networkmanager.php",
                                                 "/client/transfermanager.php"};
    const std::vector<size_t> limits = {4u << 20, 102400};
    if (const auto head = testserver::ReadDirectHead(input, paths, limits)) {
        if (head->headSize > input.size() || head->route >= paths.size() ||
            head->bodySize > limits[head->route] || head->sid.empty() ||
            head->sid.data() < input.data() ||
            head->sid.data() + head->sid.size() > input.data() + input.size())
            std::abort();
    }
    return 0;
}
