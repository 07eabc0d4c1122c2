// The filter built against the stand-in codec, with the codec's record
// cleared before each test and no view or client left after it.
#ifndef FAKE_FIXTURE_H
#define FAKE_FIXTURE_H

#include "fake_codec.h"
#include "filter_host.h"

namespace filter_test {

inline std::string trace() {
    char text[4096];
    FakeCodecTrace(text, sizeof text);
    return text;
}

inline FakeCodecRecord record() {
    FakeCodecRecord r;
    FakeCodecGetRecord(&r);
    return r;
}

class FakeFilterTest : public FilterTest {
protected:
    FakeFilterTest() : FilterTest(ECW_FILTER_FAKE_PATH) {}
    void SetUp() override {
        FakeCodecReset();
        HostFailAllocAt(0);
        HostFailRowAt(0);
        FilterTest::SetUp();
    }
    void TearDown() override {
        EXPECT_EQ(FakeCodecLiveViews(), 0u);
        EXPECT_EQ(FakeCodecLiveClients(), 0u);
        FakeCodecReset();
        FilterTest::TearDown();
    }
};

} // namespace filter_test

#endif
