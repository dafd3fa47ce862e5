// Top-ten selection and softmax of the acoustic stage.
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "asr_lib/am/am_sort.h"
#include "tests/asr_lib/am/fake_am_model.h"

namespace {

// One row through the per-row selection; returns the candidate frame.
std::vector<pnyp_t> select(std::vector<int8_t> row)
{
    // One row in gives one frame of AM_TOPK candidates out; a non-zero return fails the calling
    // test.
    std::vector<pnyp_t> f(AM_TOPK);
    EXPECT_EQ(_post_sort_int8(row.data(), 1, (int32_t)row.size(), f.data()), 0);
    return f;
}

TEST(AmSort, WorkedExampleKeepsPartitionTieOrder)
{
    // The top ten of these scores are 9 once, 7 four times, 5 and 3 twice each, and 1 once; the -2
    // and the 0 fall outside.
    std::vector<int8_t> a = {3, 7, 7, -2, 7, 5, 0, 9, 7, 1, 5, 3};
    std::vector<int32_t> idx(a.size());
    for (size_t j = 0; j < idx.size(); j++)
        idx[j] = (int32_t)j;
    // Sorts the scores in descending order and carries idx along; only the first ten places are
    // checked, matching the count passed last.
    quickSort_int8(a.data(), 0, (int32_t)a.size() - 1, idx.data(), 10);
    // The four 7s come out as indices 1, 2, 8, 4, not in index order: ties keep the order the
    // partitioning leaves, and the selection must reproduce it.
    EXPECT_EQ(std::vector<int32_t>(idx.begin(), idx.begin() + 10),
              (std::vector<int32_t>{7, 1, 2, 8, 4, 5, 10, 0, 11, 9}));
    EXPECT_EQ(std::vector<int8_t>(a.begin(), a.begin() + 10),
              (std::vector<int8_t>{9, 7, 7, 7, 7, 5, 5, 3, 3, 1}));
}

TEST(AmSort, WorkedExampleProbabilities)
{
    // The same row as above, now through selection followed by a softmax over the ten kept scores.
    auto f = select({3, 7, 7, -2, 7, 5, 0, 9, 7, 1, 5, 3});
    const int32_t idx[10] = {7, 1, 2, 8, 4, 5, 10, 0, 11, 9};
    // Each score step of one is a factor e: 0.631606 / 0.0854786 ≈ 7.389 = e^2 for 9 against 7,
    // and likewise for 7 against 5. The -2 and the 0 get no share, so the ten add up to 1.
    const float p[10] = {0.631606f,  0.0854786f, 0.0854786f, 0.0854786f, 0.0854786f,
                         0.0115683f, 0.0115683f, 0.00156559f, 0.00156559f, 0.00021188f};
    float sum = 0;
    for (int k = 0; k < 10; k++) {
        EXPECT_EQ(f[k].idx, idx[k]) << k;
        EXPECT_NEAR(f[k].p, p[k], p[k] * 1e-5) << k;
        sum += f[k].p;
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6);
    // Equal scores must give bit-equal probabilities.
    EXPECT_EQ(f[1].p, f[4].p);
}

TEST(AmSort, EdgeScores)
{
    {   // ten equal best scores: a uniform tenth each
        // The 398 entries at -128 never enter the ten, so the ten equal scores of 127 share the
        // mass evenly.
        std::vector<int8_t> row(408, -128);
        for (int j = 100; j < 110; j++)
            row[j] = 127;
        for (const pnyp_t &c : select(row))
            EXPECT_FLOAT_EQ(c.p, 0.1f);
    }
    // The best score is 127, so the tenth sits 104 or 103 below it. As a float, e^-104 (about
    // 6.8e-46) rounds to zero, while e^-103 (about 1.9e-45) is still a subnormal.
    for (int tenth : {23, 24}) {  // 104 below the best is exactly 0, 103 is not
        std::vector<int8_t> row(408, -128);
        row[0] = 127;
        for (int j = 1; j < 9; j++)
            row[j] = 50;
        // Every other entry past index 8 is -128, so index 300 is always the tenth candidate.
        row[300] = (int8_t)tenth;
        auto f = select(row);
        EXPECT_EQ(f[9].idx, 300);
        if (tenth == 23)
            EXPECT_EQ(f[9].p, 0.0f);
        else
            EXPECT_GT(f[9].p, 0.0f);
    }
    {   // -126 over nine -128
        // Nine of the 1249 tied -128 entries fill places 2 to 10; the test does not fix which
        // nine.
        std::vector<int8_t> row(1250, -128);
        row[1249] = -126;
        auto f = select(row);
        EXPECT_EQ(f[0].idx, 1249);
        // e^2 / (e^2 + 9) = 7.389 / 16.389 ≈ 0.450853, and each tied entry gets 1 / 16.389 ≈
        // 0.0610163.
        EXPECT_NEAR(f[0].p, 0.450853f, 1e-6);
        for (int k = 1; k < 10; k++)
            EXPECT_NEAR(f[k].p, 0.0610163f, 1e-7);
    }
}

TEST(AmSort, TenDistinctClassesOnAFullRow)
{
    std::vector<int8_t> row(1250);
    srand(7);
    for (auto &v : row)
        v = (int8_t)(rand() % 256 - 128);
    std::vector<int8_t> sorted = row;
    std::sort(sorted.begin(), sorted.end(), std::greater<int8_t>());
    auto orig = row;
    auto f = select(row);
    for (int k = 0; k < 10; k++) {
        // Values are compared rather than indices, because equal scores may be picked in any order
        // among themselves; the distinct indices show no class is picked twice.
        EXPECT_EQ(orig[f[k].idx], sorted[k]) << k;
        for (int m = 0; m < k; m++)
            EXPECT_NE(f[k].idx, f[m].idx);
    }
}

TEST(AmSort, RefusesVocabularyOutsideTheIndexArray)
{
    std::vector<int8_t> row(AM_VOCAB_MAX + 1, 0);
    pnyp_t f[AM_TOPK];
    // A vocabulary one past AM_VOCAB_MAX is refused with -1.
    EXPECT_EQ(_post_sort_int8(row.data(), 1, AM_VOCAB_MAX + 1, f), -1);
    // Fewer classes than AM_TOPK is refused as well, since the frame could not be filled.
    EXPECT_EQ(_post_sort_int8(row.data(), 1, AM_TOPK - 1, f), -1);
}

TEST(AmSort, FloatVariantPassesScoresThrough)
{
    std::vector<float> row = {0.01f, 0.3f, 0.05f, 0.2f, 0.02f, 0.1f, 0.04f,
                              0.03f, 0.06f, 0.07f, 0.08f, 0.04f};
    pnyp_t f[AM_TOPK];
    ASSERT_EQ(_post_sort_fp(row.data(), 1, (int32_t)row.size(), f), 0);
    EXPECT_EQ(f[0].idx, 1);
    // Exact equality holds: the float variant hands the score through as p, with no softmax.
    EXPECT_EQ(f[0].p, 0.3f);
    EXPECT_EQ(f[1].idx, 3);
    // Beyond the top two only the order is checked, since 0.04 appears twice.
    for (int k = 1; k < 10; k++)
        EXPECT_LE(f[k].p, f[k - 1].p);
}

TEST(AmSort, Comparators)
{
    pnyp_t a = {1, 0.25f}, b = {2, 0.75f}, c = {3, 2.5f};
    // Integer difference: below 1 counts as equal.
    EXPECT_EQ(uint8_comp_down(&a, &b), 0);
    // The result is consistent with truncating c.p - a.p: 2.5 - 0.25 = 2.25 gives 2, while 0.5
    // gives 0.
    EXPECT_EQ(uint8_comp_down(&a, &c), 2);
    // Positive when the first has the smaller p, so a sort using this comparator puts larger
    // probabilities first.
    EXPECT_GT(float_comp_down(&a, &b), 0);
    EXPECT_LT(float_comp_down(&b, &a), 0);
}

TEST(AmSort, WholeRowSoftmax)
{
    int8_t in[2][3] = {{0, 0, 0}, {10, 0, -128}};
    float out[2][3];
    // The softmax here runs over every class of each row: 2 rows of 3 classes each.
    am_softmax_int8(&in[0][0], &out[0][0], 2, 3);
    for (float v : out[0])
        EXPECT_FLOAT_EQ(v, 1.0f / 3);
    // 10 against 0 is a factor of e^10, so out[1][0] dominates; only the sum and the order are
    // checked.
    EXPECT_NEAR(out[1][0] + out[1][1] + out[1][2], 1.0f, 1e-6);
    EXPECT_GT(out[1][0], out[1][1]);
}

} // namespace
