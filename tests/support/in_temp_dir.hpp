// A test fixture that runs each test in a fresh working directory with the default profile.
#pragma once

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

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
    std::filesystem::path old_;
};

}  // namespace hyldrex::test
