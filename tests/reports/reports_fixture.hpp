/*
 * Gives report tests a fixed starting state and ways to read the outcome. SetUp installs the
 * timers, forgets runtime signatures, and gives vendor and app the same tokens before making the
 * profile active. A test then scripts replies or places files, runs the code, and reads back
 * requests, waits and file names. A subclass that overrides TearDown must call this one, or the
 * delivery code keeps a pointer to a destroyed timer object.
 */
#pragma once
// Support-report tests: a signed-in profile on the loopback vendor, delivery timers that record
// each wait and return at once, and helpers for the sidecar folder.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/store_file.hpp"
#include "core/timeout.hpp"
#include "reports/automatic_reports.hpp"
#include "reports/delivery.hpp"
#include "reports/sidecars.hpp"
#include "reports/support_reports.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro::test {

class RecordingTimers final : public TimerSource {
public:
    ~RecordingTimers() override = default;
    boost::asio::awaitable<Result<void>> sleep_for(std::chrono::milliseconds duration) override {
        // The body has no co_await, so the coroutine never suspends while it holds the mutex.
        std::lock_guard lock(m_mutex);
        // duration_cast drops the fraction: a wait of 1500 ms is recorded as 1.
        m_waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
        co_return Result<void>{};
    }
    std::vector<std::int64_t> waits() const {
        std::lock_guard lock(m_mutex);
        return m_waits;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::int64_t> m_waits;
};

inline constexpr char kReportProfile[] = "5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class ReportsTest : public testing::Test {
protected:
    void SetUp() override {
        reports::set_delivery_timers_for_testing(&timers);
        reports::forget_runtime_signatures_for_testing();
        vendor->set_session({.access_token = "access-1", .refresh_token = "refresh-1", .session_id = std::nullopt});
        app.sign_in(kReportProfile, "access-1", "refresh-1");
        set_active_profile(kReportProfile);
    }
    void TearDown() override { reports::set_delivery_timers_for_testing(nullptr); }

    // Without an id the key stays and holds a JSON null. A failed ASSERT leaves just this helper,
    // so the calling test goes on.
    void set_active_profile(std::optional<std::string> const& id) {
        auto settings = app.handle().stores().open(kSettingsStore);
        ASSERT_TRUE(settings);
        if (id) {
            (*settings)->set("activeProfileId", *id);
        } else {
            (*settings)->set("activeProfileId", nullptr);
        }
        ASSERT_TRUE((*settings)->save());
    }
    std::filesystem::path crash_folder() { return *reports::crash_dir(app.handle()); }
    std::vector<std::string> sidecar_names() {
        std::vector<std::string> names;
        // With an error_code, a missing folder gives an empty list instead of an exception, so
        // tests can expect no sidecars before one was written.
        std::error_code error;
        // Sidecars only: not the temporary file of a write under way.
        for (auto const& entry : std::filesystem::directory_iterator(crash_folder(), error))
            if (entry.path().extension() == ".json") names.push_back(entry.path().filename().string());
        // Directory order is unspecified; sorting lets tests compare exact lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::filesystem::path place_sidecar(std::string const& name, std::string const& text, std::int64_t mtime) {
        std::filesystem::create_directories(crash_folder());
        auto path = crash_folder() / name;
        // The unnamed stream closes at the end of this statement. The times must be set after
        // that, because a later flush would move the mtime that gives the file its age.
        std::ofstream(path, std::ios::binary) << text;
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        return path;
    }
    std::vector<support::RecordedRequest> reports_posted() const {
        return vendor->requests("POST", support::VendorStandIn::kSupportReportPath);
    }
    void script_reports(int status, int times = 1, support::HeaderPairs headers = {}) {
        for (int i = 0; i < times; ++i)
            vendor->script("POST", std::string(support::VendorStandIn::kSupportReportPath),
                           support::Reply::json(status, "{}", headers));
    }

    // Members are built in this order and destroyed in reverse: the vendor is running before the
    // app is constructed, and is still there when the app goes.
    std::unique_ptr<support::VendorStandIn> vendor = support::VendorStandIn::start();
    support::VendorApp app;
    RecordingTimers timers;
};

}  // namespace tavro::test
