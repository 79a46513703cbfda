// A directory of one test's own, removed by the process that made it when
// the test ends, whatever became of a child process that used it. A death
// test's child that runs the test again from its start (the "threadsafe"
// style) finds the name in its environment instead of making another.
#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class ScratchDir {
public:
    explicit ScratchDir(const char* prefix) : var_(std::string("ZODER_SCRATCH_") + prefix) {
        if (const char* given = std::getenv(var_.c_str())) {
            path_ = given;
            return;
        }
        std::string pattern = ::testing::TempDir() + prefix + "_XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            ADD_FAILURE() << "mkdtemp " << pattern;
            return;
        }
        path_ = pattern;
        owner_ = true;
        setenv(var_.c_str(), path_.c_str(), 1);
    }
    ~ScratchDir() {
        if (!owner_) return;
        unsetenv(var_.c_str());
        nftw(path_.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& leaf) const { return path_ + "/" + leaf; }

private:
    static int RemoveOne(const char* p, const struct stat*, int, struct FTW*) {
        std::remove(p);
        return 0;
    }
    std::string var_;
    std::string path_;
    bool owner_ = false;
};
