#pragma once
// A capture over prepared audio, as the page drives it: the command table behind the headless
// call path, the shared connection to a fresh "chat.db", a signed-in active profile whose
// speech-to-text goes to the vendor stand-in, and a capture registry whose sources play WAV
// samples.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/store_file.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "meetings/capture_registry.hpp"
#include "meetings/meeting_lifecycle.hpp"
#include "support/must.hpp"
#include "support/vendor_stand_in.hpp"
#include "support/wav_capture_source.hpp"

namespace tavro::meetings::test {

using nlohmann::json;
using ::tavro::test::must;
using Samples = std::vector<std::int16_t>;

inline constexpr char kCaptureProfile[] = "6f1d2b7a-3c44-4e1b-9a0d-5e2f7c8b9a10";

class CaptureTest : public testing::Test {
protected:
    // Call once per test, before any command, with the audio the sources are to play.
    void open(tavro::test::WavSourceOptions options) {
        sources = std::make_shared<tavro::test::WavCaptureSources>(std::move(options));
        open_with(sources);
    }
    void open_with(std::shared_ptr<CaptureSources> capture_sources) {
        vendor->set_session({.access_token = "tok-capture", .refresh_token = "refresh-1", .session_id = std::nullopt});
        app.sign_in(kCaptureProfile, "tok-capture", "refresh-1");
        auto settings = must(app.handle().stores().open("settings.json"));
        settings->set("activeProfileId", kCaptureProfile);
        must(settings->save());
        database::DbOpenOptions db_options;
        db_options.path = must(database::get_db_path(app.credentials().paths().data_dir()));
        pool = must(database::DbPool::open(db_options));
        must(app.handle().states().put(pool));
        registry = std::make_shared<CaptureRegistry>(std::move(capture_sources), registry_options);
        must(app.handle().states().put(registry));
        must(app.handle().states().put(std::make_shared<ManagedLifecycleController>()));
        dispatcher = std::make_unique<CommandDispatcher>(command_table(), app.handle());
        caller = std::make_unique<HeadlessCaller>(*dispatcher);
    }
    ~CaptureTest() override { caller.reset(); }

    CommandAnswer call(std::string const& command, json const& arguments) { return caller->call(command, arguments); }
    json resolve(std::string const& command, json const& arguments) {
        auto const answer = call(command, arguments);
        if (!answer.resolved()) {
            ADD_FAILURE() << command << " rejected: " << answer.json;
            return nullptr;
        }
        return answer.value();
    }
    std::string reject(std::string const& command, json const& arguments) {
        auto const answer = call(command, arguments);
        if (answer.resolved()) {
            ADD_FAILURE() << command << " resolved: " << answer.json;
            return "";
        }
        return answer.value().get<std::string>();
    }
    std::string create() {
        return resolve("create_meeting", {{"profileId", kCaptureProfile}, {"title", "Standup"}})
            .at("id")
            .get<std::string>();
    }
    json meeting(std::string const& id) { return resolve("get_meeting", {{"profileId", kCaptureProfile}, {"id", id}}); }
    json segments(std::string const& id) { return resolve("get_transcript_segments", {{"meetingId", id}}); }
    void exec(std::string const& sql) {
        must(pool->with_connection([&](database::Db& db) { return db.execute_batch(sql); }));
    }

    // Declared first, so the app (and its run-time) goes before the stand-in.
    std::unique_ptr<support::VendorStandIn> vendor = support::VendorStandIn::start();
    support::VendorApp app;
    std::shared_ptr<database::DbPool> pool;
    std::shared_ptr<tavro::test::WavCaptureSources> sources;
    CaptureRegistryOptions registry_options;  // set before open()
    std::shared_ptr<CaptureRegistry> registry;
    std::unique_ptr<CommandDispatcher> dispatcher;
    std::unique_ptr<HeadlessCaller> caller;
};

// A tone burst loud enough for the speech gate, of `ms` milliseconds.
inline Samples tone(std::uint32_t ms, double hz = 300.0, double peak = 8'000.0) {
    Samples out(static_cast<std::size_t>(ms) * 16);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] =
            static_cast<std::int16_t>(peak * std::sin(2.0 * 3.14159265358979 * hz * static_cast<double>(i) / 16'000.0));
    return out;
}
inline Samples quiet(std::uint32_t ms) { return Samples(static_cast<std::size_t>(ms) * 16, 0); }
inline Samples joined(std::vector<Samples> const& parts) {
    Samples out;
    for (auto const& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace tavro::meetings::test
