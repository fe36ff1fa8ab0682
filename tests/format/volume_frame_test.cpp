// Companion volume names, from the program's name and the volume count.
#include "format/volume_frame.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace regen {
namespace {

using test::sjis;

// A base name shorter than eight characters is kept for the first companion and gains a digit from
// the second on: REGEN, REGEN1, REGEN2. One of eight characters has no room, so its last digit
// counts up instead: DISKSET7 with 3 volumes ends at DISKSET9, and a fourth is refused.
TEST(VolumeNames, CompanionNamesFollowTheBaseName) {
    struct Case {
        std::string program;
        int count;
        std::vector<std::string> expected;  // entries 1 to count; empty: refused
    };
    const Case cases[] = {
        {"A:\\regen.exe", 3, {"A:\\REGEN.DAT", "A:\\REGEN1.DAT", "A:\\REGEN2.DAT"}},
        {"C:\\T\\SEVENCH.EXE",
         10,
         {"C:\\T\\SEVENCH.DAT", "C:\\T\\SEVENCH1.DAT", "C:\\T\\SEVENCH2.DAT", "C:\\T\\SEVENCH3.DAT",
          "C:\\T\\SEVENCH4.DAT", "C:\\T\\SEVENCH5.DAT", "C:\\T\\SEVENCH6.DAT",
          "C:\\T\\SEVENCH7.DAT", "C:\\T\\SEVENCH8.DAT", "C:\\T\\SEVENCH9.DAT"}},
        {"DISKSET3.EXE", 3, {"DISKSET3.DAT", "DISKSET4.DAT", "DISKSET5.DAT"}},
        {"DISKSET7.EXE", 3, {"DISKSET7.DAT", "DISKSET8.DAT", "DISKSET9.DAT"}},
        {"DISKSET7.EXE", 4, {}},
        {"DISKSETA.EXE", 1, {}},  // 8 characters must end in a digit, even alone
        {"DISKSET0.EXE",
         10,
         {"DISKSET0.DAT", "DISKSET1.DAT", "DISKSET2.DAT", "DISKSET3.DAT", "DISKSET4.DAT",
          "DISKSET5.DAT", "DISKSET6.DAT", "DISKSET7.DAT", "DISKSET8.DAT", "DISKSET9.DAT"}},
        {"NINECHARS.EXE", 1, {}},
        {"REGEN.EXE", 11, {}},
        {sjis("表示.EXE"), 2, {sjis("表示.DAT"), sjis("表示1.DAT")}},
    };
    for (const auto& c : cases) {
        VolumePaths paths;
        // Slot 1 is both input and output: the program's path goes in, and the first companion's
        // name replaces it.
        paths[1] = c.program;
        bool built = buildVolumeNames(paths, "DAT", c.count);
        ASSERT_EQ(built, !c.expected.empty()) << c.program << " " << c.count;
        // A refused case has no expected names, so what the refusal leaves in the paths is not
        // checked.
        for (std::size_t k = 0; k < c.expected.size(); ++k) {
            EXPECT_EQ(paths[k + 1], c.expected[k]) << c.program;
        }
    }
    // A count of zero succeeds even with no program path set.
    VolumePaths untouched;
    EXPECT_TRUE(buildVolumeNames(untouched, "DAT", 0));
}

}  // namespace
}  // namespace regen
