#pragma once
// One running copy per user data folder. The first launch listens on a local socket; a later
// launch hands its arguments and working directory to it and ends without opening a window.
// The socket lives in the abstract namespace (nothing on disk to go stale after a crash) under a
// name derived from the data folder, so copies with different homes (tests) never meet.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "shell/launch_message.hpp"

namespace tavro::shell {

// "[single-instance] Second launch blocked; focusing existing window. args=[…] cwd=…", with the
// value of every query parameter of a URL argument replaced by "[REDACTED]".
std::string second_launch_message(SecondLaunch const& launch);

// The running copy's listener. Destroying it stops listening and joins its thread.
class SingleInstance {
public:
    // Called on the listener's own thread for each later launch; the shell posts the work to
    // its main loop.
    using Callback = std::function<void(SecondLaunch)>;

    ~SingleInstance();
    SingleInstance(SingleInstance const&) = delete;
    SingleInstance& operator=(SingleInstance const&) = delete;

    struct Impl;

private:
    friend struct ClaimAccess;
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// This copy is the running one and now listens.
struct Primary {
    std::unique_ptr<SingleInstance> listener;
};
// Another copy runs and has been handed this launch.
struct Secondary {};
using Claim = std::variant<Primary, Secondary>;

// Claims the instance of `data_folder` for this launch. Fails (Io) only when neither listening
// nor reaching the running copy works.
Result<Claim> claim_single_instance(std::string_view data_folder, SecondLaunch const& self,
                                    SingleInstance::Callback callback);

}  // namespace tavro::shell
