// The whole road of a good update, in a process of its own because it ends that
// process: found, downloaded, verified, saved in a private folder and started with the
// NSIS parameters and the program's own arguments, after which the process has exited
// with code 0. The fake installer writes the arguments it got into a pipe.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updates/world.h"

namespace qk::app::testing {
namespace {

// Reads what the fake installer writes into the pipe at `path` until it closes it. The
// limit only keeps a broken build from hanging the run.
std::optional<std::string> read_record(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 60'000);
        if (ready == 0) return std::nullopt;
        if (ready < 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0) return text;
        else if (errno != EAGAIN && errno != EINTR) return std::nullopt;
    }
}

std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\0', at);
        parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

TEST(InstallUpdate, AGoodUpdateStartsTheInstallerWithItsParametersAndEndsTheProgram) {
    TempDir work;
    const auto record = work / "record";
    ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    const int reader = ::open(record.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    const std::string installer = "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + record.string() + "'\n";
    FeedServer feed;
    feed.serve("/latest.json", 200,
               manifest("1.2.0", feed.url("/Quellkey_1.2.0_x64-setup.exe"), sign(update_key(), installer)));
    feed.serve("/Quellkey_1.2.0_x64-setup.exe", 200, installer);

    const std::vector<std::string> args = {"--autostart", "two words", R"(say "hi")", R"(C:\Program Files\)",
                                           R"(back\slash)", "a/b", "", R"(x\"y)"};
    std::vector<std::string> argv = {QK_UPDATE_INSTALL_CHILD, feed.url("/latest.json"), update_key().setting,
                                      "/opt/quellkey/quellkey"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto errors = work / "errors";
    ASSERT_EQ(run_program(argv, errors), 0) << "the program ends with exit code 0 once the installer has started\n"
                                            << read_file(errors);
    EXPECT_EQ(read_file(errors), "") << "a good install writes nothing on standard error";

    auto written = read_record(reader);
    ::close(reader);
    ASSERT_TRUE(written.has_value()) << "the installer never wrote its arguments";
    auto got = split_nul(*written);
    ASSERT_FALSE(got.empty());
    const std::filesystem::path program = got.front();
    got.erase(got.begin());
    EXPECT_EQ(got, (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS", "--autostart", R"("two words")",
                                             R"("say \"hi\"")", R"("C:\Program Files\\")", R"(back\slash)",
                                             R"("a/b")", R"("")", R"(x\\\"y)"}));

    // Started from a private folder of its own in the temporary folder.
    const auto folders = install_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(program.parent_path(), folders[0]);
    struct stat folder_info {}, file_info {};
    ASSERT_EQ(::stat(folders[0].c_str(), &folder_info), 0);
    ASSERT_EQ(::stat(program.c_str(), &file_info), 0);
    EXPECT_EQ(folder_info.st_mode & 07777, 0700u);
    EXPECT_EQ(file_info.st_mode & 07777, 0700u);
    EXPECT_EQ(file_info.st_uid, ::getuid());
    EXPECT_EQ(read_file(program), installer) << "exactly the verified bytes";
    std::filesystem::remove_all(folders[0]);
}

}  // namespace
}  // namespace qk::app::testing
