#pragma once
// The vendor's account endpoints on a VendorStandIn: who a token belongs to, its workspaces, the
// account's name and picture.
//
//   auto vendor = VendorStandIn::start();
//   ProfileEndpointsStandIn account(*vendor);            // adds the routes below
//   account.set_account({.id = "u1", .email = "...", .name = "Ada"});
//   account.script("PATCH", "/users/me", Reply::json(422, "..."));   // the next answer only
//
// GET /auth/me and GET /users/me/organizations want the verification token; PATCH /users/me and
// GET, POST /users/me/avatar want the session's current access token (VendorStandIn::session()).
// Thread-safe: handlers run on the server's thread.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <source_location>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "support/bounded_wait.hpp"
#include "support/profiles_test_support.hpp"
#include "support/stand_in_server.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro::support {

class ProfileEndpointsStandIn {
public:
    explicit ProfileEndpointsStandIn(VendorStandIn& vendor);
    ProfileEndpointsStandIn(ProfileEndpointsStandIn const&) = delete;
    ProfileEndpointsStandIn& operator=(ProfileEndpointsStandIn const&) = delete;

    struct Account {
        std::string id = "user-1";
        std::string email = "ada@example.com";
        std::string name = "Ada";
        std::optional<std::string> avatar_url;
        // The `data` of GET /users/me/organizations, as JSON text.
        std::string workspaces_json = R"([{"id":"org-1","name":"Personal","is_personal":true}])";
    };
    void set_account(Account account);
    Account account() const;
    // The one bearer token the verification endpoints accept.
    void set_verification_token(std::string token);

    // The picture GET /users/me/avatar answers (404 while none), with its Content-Type (none sent
    // when nullopt).
    void set_picture(std::optional<std::string> bytes, std::optional<std::string> content_type = "image/png");

    // Queues the next answer of one endpoint; queued answers are played in order, then the model
    // answers again. The request is recorded either way.
    void script(std::string method, std::string path, Reply reply);
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;

    // The one part of a multipart/form-data upload; nullopt when the body is not exactly one part.
    struct UploadPart {
        std::string name;
        std::string filename;
        std::string content_type;
        std::string bytes;
        bool operator==(UploadPart const&) const = default;
    };
    static std::optional<UploadPart> single_part(RecordedRequest const& request);

    // The answer the routes above give `request` (scripts first), for another server to serve.
    Reply handle(RecordedRequest const& request);

private:
    void route(std::string method, std::string path, Handler model);
    Reply account_reply(RecordedRequest const& request);
    Reply workspaces_reply(RecordedRequest const& request);
    Reply update_reply(RecordedRequest const& request);
    Reply upload_reply(RecordedRequest const& request);
    Reply picture_reply(RecordedRequest const& request);
    bool session_bearer(RecordedRequest const& request) const;
    std::string user_json() const;  // under m_mutex

    VendorStandIn& m_vendor;
    mutable std::mutex m_mutex;
    Account m_account;
    std::string m_verification_token = "fresh-token";
    std::optional<std::string> m_picture;
    std::optional<std::string> m_picture_type = "image/png";
    std::map<std::string, std::vector<Reply>> m_scripts;  // "METHOD path" -> queued answers
    std::map<std::string, Handler> m_routes;              // "METHOD path" -> scripts, then model
    int m_uploads = 0;
};

// A loopback HTTP server without a request body limit (the shared stand-in's parser stops at
// 1 MiB), for uploads at the 2 MiB boundary. Whole replies only; requests are recorded.
class LargeBodyServer {
public:
    static std::unique_ptr<LargeBodyServer> start(Handler handler);
    ~LargeBodyServer();
    LargeBodyServer(LargeBodyServer const&) = delete;
    LargeBodyServer& operator=(LargeBodyServer const&) = delete;

    std::string origin() const;
    std::vector<RecordedRequest> requests() const;

    struct Impl;

private:
    LargeBodyServer();
    std::unique_ptr<Impl> m_impl;
};

// A profiles application (real "chat.db", credential store, recording emitter) talking to the
// stand-in through a real HTTP client, with a manual clock for the avatar times.
class ProfileVendorHarness {
public:
    ProfileVendorHarness();
    ~ProfileVendorHarness();

    profiles::test::ProfilesApp& app() { return m_app; }
    VendorStandIn& vendor() { return *m_vendor; }
    ProfileEndpointsStandIn& account() { return *m_account; }
    http::HttpClient& client() { return *m_client; }
    ManualClock& clock() { return m_clock; }
    std::string origin() const { return m_vendor->origin(); }

    // Stores the profile's vendor tokens through the credential store.
    void sign_in(std::string const& profile_id, std::string const& access, std::string const& refresh);

    template <class T>
    T run(boost::asio::awaitable<T> task, std::source_location where = std::source_location::current()) {
        auto done = boost::asio::co_spawn(m_app.app().runtime().executor(), std::move(task), boost::asio::use_future);
        return ::tavro::test::wait_bounded(done, std::chrono::seconds(30), where);
    }
    template <class T>
    std::future<T> start(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(m_app.app().runtime().executor(), std::move(task), boost::asio::use_future);
    }

private:
    profiles::test::ProfilesApp m_app;
    std::unique_ptr<VendorStandIn> m_vendor;
    std::unique_ptr<ProfileEndpointsStandIn> m_account;
    std::unique_ptr<http::HttpClient> m_client;
    ManualClock m_clock{1'800'000'000'000};
};

}  // namespace tavro::support
