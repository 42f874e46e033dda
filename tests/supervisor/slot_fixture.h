#pragma once

#include <gtest/gtest.h>

#include <string>

// Runs each test inside a fresh temporary directory, as the program runs in
// its slot, and returns to the previous directory afterwards.
class SlotTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Writes a file in the slot.
    void write_file(const std::string& name, const std::string& contents);
    // The whole file, or "<missing>".
    std::string read_file(const std::string& name);

    std::string slot_path;

  private:
    std::string previous_directory_;
};
