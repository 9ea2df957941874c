/*
 * Checks the process-wide table of named services and the switch that reads a text value to turn
 * self-termination off. Registrations outlast the test that makes them, so each registry test uses
 * its own name.
 */
#include "core/SelfTermination.h"
#include "core/ServiceRegistry.h"

#include <gtest/gtest.h>

namespace brisant {
namespace {

TEST(ServiceRegistry, KeepsTheFirstRegistrationOfAName)
{
    int first = 1;
    int second = 2;
    EXPECT_EQ(findService("RegistryTestService"), nullptr);
    EXPECT_TRUE(registerService("RegistryTestService", &first));
    EXPECT_FALSE(registerService("RegistryTestService", &second));
    EXPECT_EQ(findServiceAs<int>("RegistryTestService"), &first);
}

TEST(ServiceRegistry, RefusesANullObject)
{
    EXPECT_FALSE(registerService("RegistryTestNull", nullptr));
    int object = 0;
    // The refused null must not have taken the name.
    EXPECT_TRUE(registerService("RegistryTestNull", &object));
    EXPECT_EQ(findService("RegistryTestNull"), &object);
}

TEST(SelfTermination, OnlyNoAndFalseInAnyCaseTurnItOff)
{
    struct Case {
        const char* value;
        bool enabled;
    };
    // The whole value is compared, ignoring case: a blank around "no" or extra letters as in
    // "nope" leave the feature on, as does a missing value.
    const Case cases[] = {
        {nullptr, true}, {"", true},      {"no", false},  {"NO", false},    {"No", false},
        {"false", false}, {"False", false}, {"FALSE", false}, {"0", true},  {"off", true},
        {" no", true},   {"no ", true},   {"nope", true}, {"yes", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSelfTerminationEnabled(c.value), c.enabled) << (c.value ? c.value : "(missing)");
}

}  // namespace
}  // namespace brisant
