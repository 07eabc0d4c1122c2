// The row batches: the same rows and lines for every queue and shape (a
// whole component and a split one, with and without lines), each half's
// rows made in order, and a failure met at the row and in the order one
// thread making the rows meets it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "threads/row_batches.h"
#include "threads/workers.h"

using namespace ecw;

namespace {

constexpr uint32_t kWidth = 11, kLow = 6;  // a split row: columns 0..5 low, 6..10 high

int32_t valueOf(size_t c, uint32_t row, uint32_t x) { return int32_t(c * 1000000 + row * 100 + x); }

// Component 0 whole; component 1 split, its halves writing their columns of
// the lifted row plus 7, which finish takes off (through its scratch). Each
// half checks that its rows come in order and one at a time. A failure at
// failRow of (failComponent, failHalf).
class FakeWork final : public RowBatches::Work {
public:
    size_t failComponent = SIZE_MAX;
    uint32_t failHalf = 0, failRow = 0;
    // A second failure, to see which is met first.
    size_t alsoComponent = SIZE_MAX;
    uint32_t alsoHalf = 0, alsoRow = 0;
    std::atomic<bool> outOfOrder{false};

    Status make(size_t c, uint32_t half, void *row) override {
        const uint32_t r = next_[c][half]++;
        if (busy_[c][half].exchange(true)) outOfOrder = true;
        Status st;
        if ((c == failComponent && half == failHalf && r == failRow) ||
            (c == alsoComponent && half == alsoHalf && r == alsoRow))
            st = fail(Failure::Block, "component %zu half %u row %u", c, half, r);
        int32_t *out = static_cast<int32_t *>(row);
        if (c == 0) {
            for (uint32_t x = 0; x < kWidth; ++x) out[x] = valueOf(c, r, x);
        } else {
            const uint32_t from = half == 0 ? 0 : kLow, to = half == 0 ? kLow : kWidth;
            for (uint32_t x = from; x < to; ++x) out[x] = valueOf(c, r, x) + 7;
        }
        busy_[c][half] = false;
        return st;
    }
    void finish(size_t, void *row, void *tmp) override {
        int32_t *t = static_cast<int32_t *>(tmp);
        const int32_t *in = static_cast<const int32_t *>(row);
        for (uint32_t x = 0; x < kWidth; ++x) t[x] = in[x] - 7;
        std::memcpy(row, t, kWidth * 4);
    }
    void convert(const void *const *rows, uint8_t *line) override {
        for (uint32_t x = 0; x < kWidth; ++x)
            line[x] = uint8_t(static_cast<const int32_t *>(rows[0])[x] + static_cast<const int32_t *>(rows[1])[x]);
    }

private:
    uint32_t next_[2][2] = {};
    std::atomic<bool> busy_[2][2] = {};
};

std::vector<RowBatches::Component> components() {
    return {{4 * kWidth, false, 0}, {4 * kWidth, true, 4 * kWidth}};
}

struct BatchCase {
    uint32_t workers;  // 0: no queue
    RowBatches::Shape shape;
    uint32_t rows;
    bool lines;
};

std::string caseName(const BatchCase &c) {
    return "w" + std::to_string(c.workers) + "_b" + std::to_string(c.shape.rows) + "x" +
           std::to_string(c.shape.count) + "_r" + std::to_string(c.rows) + (c.lines ? "_lines" : "_rows");
}

// GoogleTest prints a case by this, not by its bytes (the struct's padding
// is never written).
void PrintTo(const BatchCase &c, std::ostream *os) { *os << caseName(c); }

class RowBatchesTest : public ::testing::TestWithParam<BatchCase> {
protected:
    codectest::ScopedThreads threads_{"4"};
    std::unique_ptr<TaskQueue> queue_;
    TaskQueue *queue() {
        if (GetParam().workers) queue_ = std::make_unique<TaskQueue>(GetParam().workers);
        return queue_.get();
    }
    // The next row of both components, or the line, against the values;
    // its failure, if any.
    static Status checkNext(RowBatches &b, bool lines, uint32_t r) {
        if (lines) {
            const uint8_t *line = nullptr;
            ECW_TRY(b.nextLine(line));
            for (uint32_t x = 0; x < kWidth; ++x)
                EXPECT_EQ(line[x], uint8_t(valueOf(0, r, x) + valueOf(1, r, x))) << "row " << r << " x " << x;
            return {};
        }
        const void *rows[2] = {};
        ECW_TRY(b.next(rows));
        for (size_t c = 0; c < 2; ++c)
            for (uint32_t x = 0; x < kWidth; ++x)
                EXPECT_EQ(static_cast<const int32_t *>(rows[c])[x], valueOf(c, r, x)) << "component " << c << " row " << r;
        return {};
    }
};

TEST_P(RowBatchesTest, SameRowsForEveryQueueAndShape) {
    const BatchCase c = GetParam();
    FakeWork work;
    {
        RowBatches b(queue(), work, components(), c.rows, c.shape);
        if (c.lines) b.convertTo(kWidth);
        for (uint32_t r = 0; r < c.rows; ++r) ASSERT_TRUE(checkNext(b, c.lines, r).ok()) << "row " << r;
        EXPECT_EQ(checkNext(b, c.lines, c.rows).failure(), Failure::Sequence);
    }
    EXPECT_FALSE(work.outOfOrder) << "a half made two rows at once";
}

// The row where a failure is met and its text: the earlier row first; at one
// row, the lower component, and a split component's low half.
TEST_P(RowBatchesTest, FailureMetWhereOneThreadMeetsIt) {
    const BatchCase c = GetParam();
    const struct {
        size_t comp;
        uint32_t half, row;
        size_t alsoComp;
        uint32_t alsoHalf, alsoRow;
        uint32_t metAt;
        const char *text;
    } failures[] = {
        {0, 0, 0, SIZE_MAX, 0, 0, 0, "component 0 half 0 row 0"},
        {1, 1, c.rows - 1, SIZE_MAX, 0, 0, c.rows - 1, nullptr},
        {1, 1, c.rows / 2, 0, 0, c.rows / 2, c.rows / 2, "component 0 half 0 row"},
        {1, 1, c.rows / 2, 1, 0, c.rows / 2, c.rows / 2, "component 1 half 0 row"},
        {1, 0, c.rows / 2 + 1, 1, 1, c.rows / 2, c.rows / 2, "component 1 half 1 row"},
    };
    for (const auto &f : failures) {
        FakeWork work;
        work.failComponent = f.comp, work.failHalf = f.half, work.failRow = f.row;
        work.alsoComponent = f.alsoComp, work.alsoHalf = f.alsoHalf, work.alsoRow = f.alsoRow;
        RowBatches b(queue(), work, components(), c.rows, c.shape);
        if (c.lines) b.convertTo(kWidth);
        uint32_t r = 0;
        Status st;
        for (; r < c.rows && st.ok(); ++r) st = checkNext(b, c.lines, r);
        ASSERT_FALSE(st.ok()) << f.comp << "/" << f.half << "/" << f.row;
        EXPECT_EQ(r - 1, f.metAt) << st.text();
        EXPECT_EQ(st.failure(), Failure::Block);
        if (f.text) {
            EXPECT_EQ(st.text().rfind(f.text, 0), 0u) << st.text();
        }
        // The failure stays.
        EXPECT_EQ(checkNext(b, c.lines, r - 1).failure(), Failure::Block);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RowBatchesTest,
    ::testing::Values(BatchCase{0, {1, 1}, 37, false}, BatchCase{0, {1, 1}, 37, true},
                      BatchCase{0, {8, 2}, 37, true}, BatchCase{3, {1, 1}, 5, false},
                      BatchCase{3, {4, 2}, 37, false}, BatchCase{3, {64, 3}, 130, true},
                      BatchCase{3, {16, 3}, 130, false}, BatchCase{1, {5, 3}, 37, true},
                      BatchCase{3, {64, 3}, 2, true}),
    [](const auto &p) { return caseName(p.param); });

}  // namespace
