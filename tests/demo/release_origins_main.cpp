// The service origins as a release build compiles them (without TAVRO_TEST_BUILD), one per line:
// tests/demo/release_ignores_overrides checks that the test overrides do not move them.
#include <cstdio>

#include "core/service_urls.hpp"

int main() {
    for (auto service : {tavro::Service::VendorApi, tavro::Service::HostedMcp, tavro::Service::Console,
                         tavro::Service::UpdateFeed, tavro::Service::DadodRelay}) {
        std::printf("%s\n", tavro::service_url(service).c_str());
    }
    return 0;
}
