// The front-ends' output files: replaced only when regular, never reported
// written when they are not.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/file_output.h"

namespace fs = std::filesystem;
using ulo_front::write_whole_file;

namespace {

std::string scratch(const std::string &name) {
    const char *base = std::getenv("ULO_TEST_TMPDIR");
    const fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) / "file_output" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

int entries(const std::string &dir) {
    int n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir)) ++n;
    return n;
}

mode_t mode_of(const std::string &path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode;
}

}  // namespace

TEST(FrontFileOutput, RegularFilesAreReplacedWholeWithTheirPermissions) {
    const std::string dir = scratch("regular");
    const std::string fresh = dir + "/new.csv", old = dir + "/old.csv";
    EXPECT_EQ(write_whole_file(fresh, "a,b\n1,2\n"), "");
    EXPECT_EQ(slurp(fresh), "a,b\n1,2\n");
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(mode_of(fresh) & 07777, 0666 & ~mask);

    { std::ofstream(old) << "an older and longer text than the new one\n"; }
    ASSERT_EQ(chmod(old.c_str(), 0640), 0);
    EXPECT_EQ(write_whole_file(old, "x\n"), "");
    EXPECT_EQ(slurp(old), "x\n");
    EXPECT_EQ(mode_of(old) & 07777, 0640u);
    EXPECT_EQ(write_whole_file(old, ""), "");
    EXPECT_EQ(slurp(old), "");
    EXPECT_EQ(entries(dir), 2);  // no temporary file left beside them
}

TEST(FrontFileOutput, ALinkStaysALinkAndItsTargetIsWritten) {
    const std::string dir = scratch("link");
    fs::create_directory(dir + "/real");
    fs::create_symlink("real/out.txt", dir + "/link.txt");  // dangling: the target is created
    EXPECT_EQ(write_whole_file(dir + "/link.txt", "one\n"), "");
    EXPECT_TRUE(fs::is_symlink(dir + "/link.txt"));
    EXPECT_EQ(slurp(dir + "/real/out.txt"), "one\n");
    EXPECT_EQ(write_whole_file(dir + "/link.txt", "two\n"), "");
    EXPECT_TRUE(fs::is_symlink(dir + "/link.txt"));
    EXPECT_EQ(slurp(dir + "/real/out.txt"), "two\n");
}

TEST(FrontFileOutput, WhatCannotBeWrittenIsSaidAndNothingIsReplaced) {
    const std::string dir = scratch("refused");
    fs::create_directory(dir + "/folder");
    const struct {
        std::string path, why;
    } cases[] = {
        {dir + "/folder", "it is a folder"},
        {dir + "/no/such/folder/out.csv", "No such file or directory"},
        {"/dev/full", "No space left on device"},  // a device: written into, and it fills
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(write_whole_file(c.path, "text\n"), c.why);
    }
    EXPECT_TRUE(fs::is_directory(dir + "/folder"));
    EXPECT_TRUE(fs::is_empty(dir + "/folder"));
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    EXPECT_EQ(entries(dir), 1);
}

TEST(FrontFileOutput, ANamedPipeIsWrittenIntoAndKept) {
    const std::string dir = scratch("pipe");
    const std::string pipe = dir + "/pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = slurp(pipe); });
    EXPECT_EQ(write_whole_file(pipe, "through the pipe\n"), "");
    reader.join();
    EXPECT_EQ(got, "through the pipe\n");
    EXPECT_TRUE(fs::is_fifo(pipe));
}

// A write cut short by the file-size limit fails with the system's reason
// and keeps the old file as it was.
TEST(FrontFileOutput, AFailedWriteKeepsTheOldFile) {
    const std::string dir = scratch("limit");
    const std::string out = dir + "/out.txt";
    { std::ofstream(out) << "old\n"; }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{100, 100};
        setrlimit(RLIMIT_FSIZE, &lim);
        const std::string why = write_whole_file(out, std::string(1000, 'x'));
        _exit(why == "File too large" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write past the limit was not refused as \"File too large\"";
    EXPECT_EQ(slurp(out), "old\n");
    EXPECT_EQ(entries(dir), 1);
}
