// postestapp on the drawer's whole road: the cash-drawer control started by
// ProgID, drawerhub started by the control on the simulated hardware
// library, the drawer opened, StatusUpdateEvent 1 and 0 on the application's
// thread, two POS processes one after the other on one drawerhub, and
// nothing left running afterwards.
#include "tools/postestapp/tests/pos_fixture.h"

namespace {

using postestapp_test::ChildRun;

using PosTestApp = postestapp_test::PosFixture;

TEST_F(PosTestApp, DrawerEndToEnd) {
    // The second POS process opens first and holds its drawer open meanwhile.
    const std::string go = dir_ + "/go";
    ChildRun second({POSTESTAPP_PATH, "--no-printer", "--wait-file", go});
    ASSERT_TRUE(second.WaitForLine("waiting for " + go + "\n")) << second.Output();
    EXPECT_NE(second.Output().find("drawer Open(\"CashDrawer1\") = 0\n"), std::string::npos);

    ChildRun first({POSTESTAPP_PATH, "--no-printer"});
    CloseDrawerWhenOpen(first);
    EXPECT_EQ(first.Wait(), 0) << first.Output();
    ExpectDrawerTranscript(first.Output());

    // The first process's last close did not end the service for the second.
    { std::ofstream(go) << "go\n"; }
    CloseDrawerWhenOpen(second);
    EXPECT_EQ(second.Wait(), 0) << second.Output();
    ExpectDrawerTranscript(second.Output());

    EXPECT_TRUE(ServicesGone()) << "the last close ends drawerhub";
    EXPECT_EQ(postestapp_test::OwnZombies(), 0);
}

TEST_F(PosTestApp, ADrawerThatIsNotThereFailsTheRunAndSaysWhere) {
    ChildRun pos({POSTESTAPP_PATH, "--no-printer", "--drawer", "NoSuchDrawer", "--wait-ms", "2000"});
    EXPECT_EQ(pos.Wait(), 1);
    EXPECT_NE(pos.Output().find("drawer Open(\"NoSuchDrawer\") = 109\n"), std::string::npos) << pos.Output();
    EXPECT_NE(pos.Output().find("postestapp failed\n"), std::string::npos);
    EXPECT_TRUE(ServicesGone());
}

TEST_F(PosTestApp, AWrongCommandLineIsAUsageError) {
    std::string output;
    EXPECT_EQ(postestapp_test::RunToEnd({POSTESTAPP_PATH, "--wait-ms", "soon"}, &output), 2);
    EXPECT_NE(output.find("usage: postestapp"), std::string::npos) << output;
    EXPECT_EQ(postestapp_test::RunToEnd({POSTESTAPP_PATH, "--no-printer", "--no-drawer"}), 2);
}

}  // namespace
