#include "support/gui/update_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/gui/site.hpp"

namespace vesk::site {
namespace {

struct OverridesSet : ::testing::Test {
    void SetUp() override {
        setenv("VESK_UPDATE_ENDPOINT", "https://127.0.0.1:9/update.json", 1);
        setenv("VESK_UPDATE_CA_FILE", "/tmp/test-ca.pem", 1);
        setenv("VESK_UPDATE_PUBLIC_KEY", "test-key", 1);
    }
    void TearDown() override {
        unsetenv("VESK_UPDATE_ENDPOINT");
        unsetenv("VESK_UPDATE_CA_FILE");
        unsetenv("VESK_UPDATE_PUBLIC_KEY");
    }
};

TEST_F(OverridesSet, NormalStartIgnoresTheEnvironment) {
    const updater::UpdaterConfig c = updater_config("0.1.7", false);
    EXPECT_EQ(c.endpoints, std::vector<std::string>{std::string(kUpdateEndpoint)});
    EXPECT_EQ(c.public_key, kUpdatePublicKey);
    EXPECT_FALSE(c.client.ca_file.has_value());
    EXPECT_EQ(c.current_version, "0.1.7");
}

TEST_F(OverridesSet, AutomationTakesEndpointCaFileAndKey) {
    const updater::UpdaterConfig c = updater_config("0.1.7", true);
    EXPECT_EQ(c.endpoints, std::vector<std::string>{"https://127.0.0.1:9/update.json"});
    EXPECT_EQ(c.public_key, "test-key");
    EXPECT_EQ(c.client.ca_file, std::filesystem::path("/tmp/test-ca.pem"));
}

TEST(UpdateConfig, AutomationWithoutOverridesKeepsTheBuildSettings) {
    const updater::UpdaterConfig c = updater_config("0.1.7", true);
    EXPECT_EQ(c.endpoints, std::vector<std::string>{std::string(kUpdateEndpoint)});
    EXPECT_EQ(c.public_key, kUpdatePublicKey);
    EXPECT_FALSE(c.client.ca_file.has_value());
}

}  // namespace
}  // namespace vesk::site
