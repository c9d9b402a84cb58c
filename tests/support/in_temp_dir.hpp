// A test fixture that runs each test in a fresh working directory with the default profile open.
#pragma once

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "profile/profile.hpp"
#include "testing.hpp"

namespace hyldrex::test {

class InTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        ::unsetenv("HYLDREX_PROFILE");
    }
    void TearDown() override { std::filesystem::current_path(old_); }
    TempDir dir_;
    /// The default profile, in the test's directory (its files are named relative to it).
    demo::Profile profile_{"default"};
    std::filesystem::path old_;
};

}  // namespace hyldrex::test
