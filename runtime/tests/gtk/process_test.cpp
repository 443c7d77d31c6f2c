// What only a whole process shows: exit codes, the end on a broken invariant, and the
// pages' storage surviving a restart.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fixture.hpp"

namespace qk::runtime::gtk::testing {
namespace {

struct Run {
    int code = -1;         // exit code, or -1 when ended by a signal
    int signal = 0;
    std::string out, err;
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the probe with its per-user folders under `home`.
Run probe(const std::string& args, const std::filesystem::path& home) {
    std::filesystem::create_directories(home);
    std::string cmd = "XDG_CONFIG_HOME='" + (home / "config").string() + "' XDG_DATA_HOME='" + (home / "data").string() +
                      "' '" QK_GTK_PROBE "' " + args + " >'" + (home / "out").string() + "' 2>'" +
                      (home / "err").string() + "' </dev/null";
    int status = std::system(cmd.c_str());
    Run r;
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    // The shell reports a child killed by a signal as 128 + the signal.
    if (r.code > 128) r.signal = r.code - 128;
    r.out = slurp(home / "out");
    r.err = slurp(home / "err");
    return r;
}

std::filesystem::path fresh_home(const std::string& name) {
    auto p = temp_home() / "probe" / name;
    std::filesystem::remove_all(p);
    return p;
}

TEST(Process, ExitWithACodeFromAWorkerThread) {
    auto r = probe("exit-from-worker", fresh_home("exit"));
    EXPECT_EQ(r.code, 7) << r.err;
}

TEST(Process, ASetupErrorEndsTheProgram) {
    auto r = probe("setup-fails", fresh_home("setup"));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Failed to setup app: the tray is missing\n"), std::string::npos) << r.err;
}

TEST(Process, ABrokenInvariantOnTheLoopThreadEndsTheProgram) {
    auto r = probe("throw-on-loop", fresh_home("throw"));
    EXPECT_EQ(r.signal, SIGABRT) << "code " << r.code << ": " << r.err;
    EXPECT_NE(r.err.find("uncaught exception in a task on the event loop: boom"), std::string::npos) << r.err;
}

TEST(Process, ClosingTheLastWindowEndsTheProgram) {
    auto r = probe("close-last", fresh_home("close"));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "destroyed\n");
}

TEST(Process, WhatAPageStoresSurvivesARestart) {
    auto home = fresh_home("storage");
    auto first = probe("store 'dark mode, 2 min'", home);
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_TRUE(std::filesystem::exists(home / "data" / "app.quellkey.desktop")) << "the web views' data folder";
    auto second = probe("read", home);
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out, "\"dark mode, 2 min\"\n");
    // Another data folder starts empty.
    auto other = probe("read", fresh_home("storage-other"));
    EXPECT_EQ(other.out, "null\n");
}

}  // namespace
}  // namespace qk::runtime::gtk::testing
