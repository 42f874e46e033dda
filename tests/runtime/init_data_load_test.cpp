/*
 * Checks how the init data loader treats a missing file, one it can't parse, and a second load on
 * top of a first. The loader is handed the state and no path, so each test runs inside its own
 * slot directory and writes init_data.xml there when it needs one; results are read from the
 * return code, the captured standard error and the same state object.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/runtime_state.h"
#include "test_support.h"
#include "xml/error_codes.h"

namespace {

class InitDataLoadTest : public testing::Test {
  protected:
    void SetUp() override { state->init_data.reset(); }
    TempSlot slot;
    // Built after the slot and torn down before it, by the order of declaration, so the directory
    // outlives its use as the working directory.
    ScopedChdir in_slot{slot.path()};
    std::unique_ptr<RUNTIME_STATE> state = std::make_unique<RUNTIME_STATE>();
};

TEST_F(InitDataLoadTest, MissingFileFallsBackToDefaults) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_init_data_file(*state), RC_FOPEN_FAILED);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(" Can't open init data file - running in standalone mode\n"),
              std::string::npos);
    EXPECT_EQ(state->init_data.checkpoint_period, 300.0);
    EXPECT_EQ(checkpoint_interval(*state), 300);
}

TEST_F(InitDataLoadTest, UnparsableFileIsReported) {
    write_text_file(slot.file("init_data.xml"), "this is not init data\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_init_data_file(*state), RC_BAD_XML);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(" Can't parse init data file - running in standalone mode\n"),
              std::string::npos);
}

TEST_F(InitDataLoadTest, ReloadReplacesTheRecordAndTheWatchedClient) {
    write_text_file(slot.file("init_data.xml"),
                    init_data_xml("<shm_key>-1</shm_key>\n<client_pid>4321</client_pid>\n"
                                  "<checkpoint_period>59.9</checkpoint_period>\n"
                                  "<project_preferences>\n<a>1</a>\n</project_preferences>\n"));
    ASSERT_EQ(load_init_data_file(*state), 0);
    EXPECT_EQ(state->init_data.shm_key, -1);
    EXPECT_EQ(state->watched_client_pid, 4321);
    // The fraction is dropped, not rounded: 59.9 becomes 59.
    EXPECT_EQ(checkpoint_interval(*state), 59);
    ASSERT_NE(state->init_data.project_preferences, nullptr);

    write_text_file(slot.file("init_data.xml"), init_data_xml("<slot>3</slot>\n"));
    ASSERT_EQ(load_init_data_file(*state), 0);
    EXPECT_EQ(state->init_data.slot, 3);
    // The second file has no key, pid or preferences, so the values of the first must vanish;
    // merging the two records would leave -1 here.
    EXPECT_EQ(state->init_data.shm_key, 0);
    EXPECT_EQ(state->init_data.project_preferences, nullptr);
    EXPECT_EQ(state->watched_client_pid, 0);
    // A file without a period leaves 0, which the interval reads as 300.
    EXPECT_EQ(checkpoint_interval(*state), 300);
}

}  // namespace
