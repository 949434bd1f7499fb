// The window program, a test build that differs from the shipped one only in
// its firmware server's address, driven as a musician drives it on an Xvfb
// in the guest: check, upgrade, success.
#include "tests/realstack/RealStackRig.h"

#include <gtest/gtest.h>

using namespace Larkspur;
using namespace Larkspur::RealStack;

TEST (RealStackWindow, CheckUpgradeAndSuccessWithTheWindowProgram)
{
    GuestServer server;
    ASSERT_TRUE (server.isReady()) << server.problem();
    juce::String problem;
    auto gadget = startGadget (DemoWorld::installedDevice(), problem);
    ASSERT_NE (gadget, nullptr) << problem;
    auto& device = gadget->device();

    const auto run = GuestProgram::run ({ "/usr/bin/python3",
                                          GuestPaths::windowCaseScript(),
                                          "--program",
                                          GuestPaths::loopbackWindowProgram(),
                                          "--server-url",
                                          server.url(),
                                          "--artifacts",
                                          GuestPaths::artifacts().getFullPathName() },
                                        programTimeoutMs + 60'000);
    EXPECT_EQ (run.exitCode, 0) << run.err;
    EXPECT_EQ (device.mode(), DeviceMode::normal);
    EXPECT_EQ (device.storedVersion(), versionCode (DemoWorld::offeredVersion));
    EXPECT_EQ (flashDifferences (device, DemoWorld::tempivoxLatest), "");
}
