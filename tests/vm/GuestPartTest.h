// The fixture the end-to-end checks share: each reads what one part of the
// guest's run (card-sim, panel, storm) left in the results directory.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "E2eLog.h"

namespace e2e {

class GuestPartTest : public ::testing::Test {
protected:
    // Finds the results of the guest part `name`: skips the test when the VM
    // or that part did not run, fails it when the part stopped before its
    // end (with the part's logs). The caller returns when IsSkipped() or
    // HasFatalFailure().
    void openPart(const std::string& name) {
        const std::string dir = resultsDir();
        ASSERT_FALSE(dir.empty()) << "E2E_RESULTS is not set";
        if (fileExists(dir + "/SKIPPED")) {
            GTEST_SKIP() << "the test VM did not run: " << readText(dir + "/SKIPPED");
        }
        part_ = dir + "/" + name;
        if (fileExists(part_ + "/SKIPPED")) {
            GTEST_SKIP() << readText(part_ + "/SKIPPED");
        }
        const std::string panelLog = part_ + "/panel.log";
        ASSERT_TRUE(fileExists(part_ + "/DONE"))
            << "the guest's " << name
            << " part did not get to its end: " << readText(part_ + "/ABORTED") << "\n"
            << readText(part_ + "/script.log")
            << (fileExists(panelLog) ? "\npanel output:\n" + readText(panelLog) : "");
    }

    // The part's JSON-lines log `name`.jsonl, which must exist and hold
    // nothing but JSON.
    JsonLog log(const std::string& name) {
        JsonLog l = readJsonLog(part_ + "/" + name + ".jsonl");
        EXPECT_TRUE(l.exists) << l.path;
        EXPECT_EQ(l.errors, 0) << "lines that are not JSON in " << l.path;
        return l;
    }

    std::string part_;
};

}  // namespace e2e
