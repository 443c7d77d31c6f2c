// Whole-file writes of the program's small files.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "lib/files.h"

namespace qk::app {
namespace {

namespace fs = std::filesystem;

// Writes with the process's file-size limit at `limit` bytes: a longer write kills the
// process in the middle of it.
void write_with_file_size_limit(const fs::path& file, const std::string& text, rlim_t limit) {
    rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    write_file_atomically(file, text);  // killed part way: there is no outcome to look at
    std::_Exit(0);
}

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qk-files-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
};

TEST_F(Files, WritesReplacesAndLeavesNothingElse) {
    const fs::path file = dir_ / "island.json";
    ASSERT_TRUE(write_file_atomically(file, R"({"width":480.0})"));
    EXPECT_EQ(read_small_file(file), R"({"width":480.0})");
    ASSERT_TRUE(write_file_atomically(file, "x"));
    EXPECT_EQ(read_small_file(file), "x");
    ASSERT_TRUE(write_file_atomically(file, ""));
    EXPECT_EQ(read_small_file(file), "");
    EXPECT_EQ(names(), std::vector<std::string>{"island.json"});
}

TEST_F(Files, AFailedWriteKeepsTheOldFile) {
    const fs::path file = dir_ / "detect-cleaning";
    ASSERT_TRUE(write_file_atomically(file, "on"));
    EXPECT_FALSE(write_file_atomically(dir_ / "missing" / "detect-cleaning", "off"));
    // A folder in the file's place cannot be replaced by a file.
    fs::create_directories(dir_ / "taken");
    EXPECT_FALSE(write_file_atomically(dir_ / "taken", "off"));
    EXPECT_EQ(read_small_file(file), "on");
    EXPECT_EQ(names(), (std::vector<std::string>{"detect-cleaning", "taken"}));
}

TEST_F(Files, ACrashHalfWayLeavesTheOldFileWhole) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path file = dir_ / "island.json";
    const std::string old_text = R"({"width":480.0,"radius":22.0,"scale":1.0,"layer":"everything"})";
    ASSERT_TRUE(write_file_atomically(file, old_text));
    // The writer dies in the middle of its write: the file-size limit kills it.
    EXPECT_EXIT(write_with_file_size_limit(file, std::string(100'000, 'x'), 100),
                ::testing::KilledBySignal(SIGXFSZ), "");
    EXPECT_EQ(read_small_file(file), old_text);
    ASSERT_TRUE(write_file_atomically(file, "new"));
    EXPECT_EQ(read_small_file(file), "new");
}

TEST_F(Files, ReadingWhatIsNoFile) {
    EXPECT_EQ(read_small_file(dir_ / "absent"), std::nullopt);
    EXPECT_EQ(read_small_file(dir_), std::nullopt);
}

}  // namespace
}  // namespace qk::app
