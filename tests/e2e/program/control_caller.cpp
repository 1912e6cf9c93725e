// velmo-control-caller: tries a handful of control-interface calls on the bus named by
// DBUS_SYSTEM_BUS_ADDRESS and exits with the number that were not refused (100 when it could
// not connect). The whole-service tests run it as another user.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tests/e2e/velmo_control_client.h"

int main()
{
    using e2e::Hr;
    try {
        auto client = e2e::ControlClient::Connect();
        const int32_t results[] = {
            Hr([&] { return std::get<0>(client->TestGetData()); }),
            Hr([&] { return client->AddNewFolder(0, std::vector<uint8_t>{}); }),
            Hr([&] { return client->WriteRegString("SOFTWARE\\Velmo\\Config", "UserName", "x"); }),
            Hr([&] { return client->ClearHistory(); }),
            Hr([&] { return std::get<0>(client->GetSignInResult()); }),
            Hr([&] { return std::get<0>(client->SignIn("a@example.com", "p", 1000, 0)); }),
            Hr([&] { return client->WriteRegDword("SOFTWARE\\Velmo\\Config", "SignIn_Flag", 1); }),
        };
        int accepted = 0;
        for (int32_t result : results) {
            std::printf("0x%08x\n", static_cast<unsigned>(result));
            accepted += result != E_ACCESSDENIED;
        }
        return accepted;
    } catch (...) {
        return 100;
    }
}
