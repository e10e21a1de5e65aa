/*
 * Exercises the updater's release check end to end against one loopback HTTPS server that the
 * whole suite shares. Each test sets the server's routes, builds a configuration whose endpoints
 * point at them, runs one check and reads the single result from a channel. The server's request
 * log is cleared before every test, so checks on which paths were asked see only that test's
 * requests. The last test drives UpdateManager instead, polling it until it leaves the checking
 * state.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/core/updater.hpp"
#include "support/headless/update_manager.hpp"
#include "tests/support/integration/release_fixture.hpp"

namespace vesk::updater {
namespace {

using nlohmann::json;
using vesk::testing::EnvGuard;
using vesk::testing::ReleaseServer;

class UpdateCheck : public ::testing::Test {
  protected:
    // The server is started once for the suite, not per test; routes set by one test stay until
    // the next set_routes replaces them all.
    static void SetUpTestSuite() { server_ = new ReleaseServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { server_->clear_requests(); }

    // Only the running target gets a platform entry, so erasing it makes the manifest invalid for
    // this machine; the signature is a fixed placeholder that the check accepts as it stands.
    static json manifest(const std::string& version) {
        return {{"version", version},
                {"notes", "  Fixes.\n"},
                {"pub_date", "2025-01-02T03:04:05Z"},
                {"platforms",
                 {{std::string(target_name()),
                   {{"url", server_->url("/vesk.tar.gz")},
                    {"signature", "c2ln"},
                    {"format", "app"}}}}}};
    }
    // A route whose body is the manifest's JSON text, sent as given.
    static json body(const json& value) { return {{"body", value.dump()}}; }

    UpdaterConfig config(std::vector<std::string> paths) const {
        UpdaterConfig c;
        c.current_version = "0.1.7";
        for (const auto& p : paths)
            c.endpoints.push_back(p.find("://") != std::string::npos ? p : server_->url(p));
        c.client.ca_file = server_->ca_file();
        c.client.connect_timeout_secs = 5;
        c.client.low_speed_time_secs = 2;
        return c;
    }

    // try_recv does not wait, so run_check must have sent its result before it returns; when
    // nothing came, the test fails and a "no result" failure stands in so that callers still have
    // a value to inspect.
    static CheckResult check(UpdaterConfig c) {
        auto [tx, rx] = channel<CheckResult>();
        run_check(std::move(c), std::move(tx));
        std::optional<CheckResult> result;
        EXPECT_EQ(rx.try_recv(result), TryRecv::Value);
        return result.value_or(CheckResult{CheckResult::Failure{"no result"}});
    }
    // Gives the message, or "(no failure)" for any other outcome, so a failed assertion shows why.
    static std::string failure(const CheckResult& r) {
        const auto* f = std::get_if<CheckResult::Failure>(&r.value);
        return f ? f->message : "(no failure)";
    }

    // No proxy may sit between the tests and the loopback server.
    EnvGuard no_proxy_{"no_proxy", std::string("*")};
    EnvGuard no_proxy_upper_{"NO_PROXY", std::string("*")};
    static ReleaseServer* server_;
};

ReleaseServer* UpdateCheck::server_ = nullptr;

TEST_F(UpdateCheck, FindsANewerReleaseThroughPlaceholders) {
    const std::string path = fmt::format("/linux/{}/0.1.7/update.json", target_arch());
    server_->set_routes({{path, body(manifest("v0.2.0"))}});
    // The placeholders become "linux", target_arch() and 0.1.7, which yields exactly the route set
    // above.
    const auto result = check(config({"/{{target}}/{{arch}}/{{current_version}}/update.json"}));
    const auto* info = std::get_if<UpdateInfo>(&result.value);
    ASSERT_NE(info, nullptr) << failure(result);
    // The leading "v" of "v0.2.0" is dropped, and the notes lose their surrounding white space.
    EXPECT_EQ(info->version, "0.2.0");
    EXPECT_EQ(info->notes, "Fixes.");
    EXPECT_EQ(info->pub_date, "2025-01-02 3:04:05.0 +00:00:00");
    EXPECT_EQ(info->release.url, server_->url("/vesk.tar.gz"));
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], path);
    EXPECT_EQ(requests[0]["accept"], "application/json");

    // The percent-encoded placeholders are filled in the same way.
    server_->clear_requests();
    const auto encoded = check(
        config({"/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/update.json"}));
    EXPECT_NE(std::get_if<UpdateInfo>(&encoded.value), nullptr) << failure(encoded);
}

TEST_F(UpdateCheck, NoReleaseWhenNothingNewer) {
    server_->set_routes({{"/204", {{"status", 204}}},
                         {"/equal", body(manifest("0.1.7"))},
                         {"/older", body(manifest("0.1.7-rc.1"))},
                         {"/later", body(manifest("0.2.0"))}});
    // "0.1.7-rc.1" is a prerelease, so it ranks below 0.1.7 and counts as older.
    for (const char* path : {"/204", "/equal", "/older"}) {
        // A 204 ends the search: the endpoint after it is never asked.
        const auto result = check(config({path, "/later"}));
        EXPECT_TRUE(std::holds_alternative<CheckResult::NoRelease>(result.value))
            << path << ": " << failure(result);
    }
    for (const auto& r : server_->requests()) EXPECT_NE(r["path"], "/later");
}

TEST_F(UpdateCheck, TriesEndpointsInOrderAndRemembersFailures) {
    json invalid = manifest("0.2.0");
    invalid["platforms"].erase(std::string(target_name()));
    server_->set_routes({{"/invalid", body(invalid)},
                         {"/broken", {{"status", 500}, {"body", "oops"}}},
                         {"/good", body(manifest("0.3.0"))},
                         {"/moved", {{"redirect", "/good"}}},
                         {"/loop", {{"redirect", "/loop"}}},
                         {"/text", {{"body", "<html>not json</html>"}}}});
    const std::string not_found_for_target = fmt::format(
        "the platform `{}` was not found on the response `platforms` object", target_name());

    // /missing has no route, /invalid lacks this target and /broken answers 500, so 0.3.0 is found
    // only by following /moved's redirect to /good.
    const auto found = check(config({"/missing", "/invalid", "/broken", "/moved"}));
    const auto* info = std::get_if<UpdateInfo>(&found.value);
    ASSERT_NE(info, nullptr) << failure(found);
    EXPECT_EQ(info->version, "0.3.0");

    // When every endpoint fails, the invalid manifest's message is reported rather than the later
    // 500 or missing route.
    EXPECT_EQ(failure(check(config({"/invalid", "/broken", "/missing"}))), not_found_for_target);
    // With no manifest ever read, only fetch failures, the message is a general one.
    EXPECT_EQ(failure(check(config({"/missing", "/broken"}))),
              "Could not fetch a valid release JSON from the remote");
    // A body that is not JSON ends the search at once.
    const auto text = failure(check(config({"/text", "/good"})));
    EXPECT_NE(text.find("not JSON"), std::string::npos) << text;
    // Too many redirects is a transport failure.
    const auto loop = failure(check(config({"/loop"})));
    EXPECT_NE(loop.find("redirect"), std::string::npos) << loop;
}

TEST_F(UpdateCheck, TransportFailuresAreRemembered) {
    server_->set_routes({{"/good", body(manifest("0.3.0"))},
                         {"/downgrade", {{"redirect", "http://127.0.0.1:9/update.json"}}}});
    // Nothing listens on port 9; a plain-http endpoint is refused by the client.
    const auto refused = failure(check(config({"https://127.0.0.1:9/update.json"})));
    EXPECT_NE(refused.find("https://127.0.0.1:9/update.json"), std::string::npos) << refused;
    const auto plain = failure(check(config({"http://127.0.0.1:9/update.json"})));
    EXPECT_NE(plain.find("not supported"), std::string::npos) << plain;
    const auto downgrade = failure(check(config({"/downgrade"})));
    EXPECT_NE(downgrade.find("not supported"), std::string::npos) << downgrade;

    // Without the test's certificate the server is not trusted.
    auto untrusted = config({"/good"});
    untrusted.client.ca_file.reset();
    const auto message = failure(check(untrusted));
    EXPECT_NE(message.find("certificate"), std::string::npos) << message;

    // A later endpoint still answers.
    const auto found = check(config({"https://127.0.0.1:9/update.json", "/good"}));
    EXPECT_NE(std::get_if<UpdateInfo>(&found.value), nullptr) << failure(found);
}

TEST_F(UpdateCheck, OversizedOrDeepManifestIsRefused) {
    json big = manifest("0.2.0");
    big["notes"] = std::string(4096, 'x');
    server_->set_routes({{"/big", body(big)}});
    auto c = config({"/big"});
    // The 4096-byte notes alone exceed this 1024-byte limit.
    c.client.max_manifest_bytes = 1024;
    const auto message = failure(check(c));
    EXPECT_NE(message.find("larger than"), std::string::npos) << message;

    // Deep nesting within the size limit is an ordinary invalid manifest.
    server_->set_routes(
        {{"/deep", {{"body", std::string(400000, '[') + std::string(400000, ']')}}}});
    const auto deep = failure(check(config({"/deep"})));
    EXPECT_NE(deep.find("expected a release manifest object"), std::string::npos) << deep;
}

TEST_F(UpdateCheck, DripFedManifestFailsAndTheUserMayCheckAgain) {
    // Five bytes a second stay above any low-speed floor; white space keeps the JSON open.
    server_->set_routes({{"/drip", {{"body", "{"}, {"drip", 5}, {"endless", true}}},
                         {"/good", body(manifest("0.3.0"))}});
    auto c = config({"/drip", "/good"});
    c.client.check_timeout_secs = 2;
    UpdateManager m(c);
    m.check_now();
    // Up to 3000 rounds of 10 ms, about 30 seconds, before giving up; poll is what moves the
    // manager's status along.
    for (int i = 0; i < 3000 && m.status.is<UpdateStatus::Checking>(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m.poll();
    }
    // The stalled endpoint is a remembered transport failure; the next one answers.
    const auto* failed = m.status.get<UpdateStatus::CheckFailed>();
    ASSERT_TRUE(m.status.is<UpdateStatus::Available>()) << (failed ? failed->message : "");

    // Alone, the dripping endpoint runs into the 2-second check timeout and nothing follows it to
    // answer.
    c.endpoints = {server_->url("/drip")};
    const auto message = failure(check(c));
    EXPECT_NE(message.find("timed out"), std::string::npos) << message;
}

}  // namespace
}  // namespace vesk::updater
