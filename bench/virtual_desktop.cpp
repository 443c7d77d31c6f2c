/*
 * Builds the command bash VDESK run OPTIONS -- SELF ARGS, where SELF is this executable's resolved
 * path, and execs it in place of the running benchmark.
 */
#include "virtual_desktop.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace qk::bench {

void run_again_on_virtual_desktop(const char* vdesk, std::initializer_list<const char*> options, int argc,
                                  char** argv) {
    std::vector<std::string> words = {"bash", vdesk, "run"};
    words.insert(words.end(), options.begin(), options.end());
    words.emplace_back("--");
    // Our own path, not argv[0]: the program may have been started through PATH.
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // When /proc/self/exe cannot be read, argv[0] is used instead, and arguments after argv[0]
    // follow unchanged.
    words.push_back(ec ? std::string(argv[0]) : self);
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);

    std::vector<char*> args;
    for (std::string& word : words) args.push_back(word.data());
    args.push_back(nullptr);
    // execvp returns only on failure, so reaching perror means this process was not replaced.
    execvp("bash", args.data());
    std::perror("could not start a virtual desktop");
}

}  // namespace qk::bench
