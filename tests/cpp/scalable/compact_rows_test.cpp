/*
 * The per-subject stores of the scalable engine that hold rows for some
 * subjects only: CensoredValues (a value for each censored subject, found
 * from a bit per subject and a count per 64) and the rows of the competing
 * residuals (Context::comp_row, one for each competing subject with a
 * later event time, stratum after stratum).
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "scalable/engine.h"

namespace {

/* Data of n subjects at times 1 .. n whose causes are cause (the rest
 * unset); one covariate. */
fgs::Data subjects(const std::vector<int>& cause, std::vector<double>& time, std::vector<double>& z)
{
    const int n = (int) cause.size();
    time.resize(n);
    z.resize(n);
    for (int i = 0; i < n; i++) {
        time[i] = i + 1.0;
        z[i] = (i % 7) - 3.0;
    }
    fgs::Data d;
    d.n = n;
    d.p = 1;
    d.time = time.data();
    d.cause = cause.data();
    d.Z = z.data();
    return d;
}

/* Each censored subject keeps its own value, written and read by its
 * index, for censored subjects at and around the ends of the 64-subject
 * words, none censored and all censored. */
TEST(CensoredValues, EachCensoredSubjectHoldsItsOwnValue)
{
    const int n = 200;
    const std::vector<std::set<int>> patterns = {
        {0, 1, 62, 63, 64, 65, 127, 128, 129, 191, 192, 199}, {}, {63}, {64}, {199}};
    for (std::size_t t = 0; t <= patterns.size(); t++) {
        std::vector<int> cause(n, 1);
        for (int i = 0; i < n; i++)
            if (t == patterns.size() || patterns[t].count(i)) cause[i] = 0;
        std::vector<double> time, z;
        const fgs::Data d = subjects(cause, time, z);
        fgs::CensoredValues v;
        v.assign(d, -1.0);
        for (int i = 0; i < n; i++)
            if (d.censored(i)) EXPECT_EQ(v[i], -1.0) << "pattern " << t << ", subject " << i;
        for (int i = 0; i < n; i++)
            if (d.censored(i)) v[i] = 1000.0 + i;
        const fgs::CensoredValues& read = v;
        for (int i = 0; i < n; i++)
            if (d.censored(i))
                EXPECT_EQ(read[i], 1000.0 + i) << "pattern " << t << ", subject " << i;
    }
}

/* With two strata, the competing subjects with a later event time (of
 * any stratum) of the first stratum take rows 0, 1, ... in time order,
 * then those of the second; the others (competing subjects after the last
 * event time included) have none. */
TEST(CompetingRows, StratumAfterStratumInTimeOrder)
{
    /* times 1 .. 10; stratum 0: subjects 0, 2, 4, 6, 8; stratum 1: the rest */
    const std::vector<int> cause = {2, 2, 1, 0, 2, 1, 1, 2, 2, 0};
    std::vector<int> strata = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
    std::vector<double> time, z;
    fgs::Data d = subjects(cause, time, z);
    d.strata = strata.data();
    d.nstrata = 2;
    fgs::Context c(d);
    double det = 1.0;
    fg::StatusList status;
    ASSERT_TRUE(fgs::build_context(c, nullptr, det, status));
    /* event times at subjects 2, 5, 6 (times 3, 6, 7); competing subjects
     * 0, 4 (stratum 0) and 1 (stratum 1) precede one, 7 and 8 do not */
    const std::vector<int> expected = {0, 2, -1, -1, 1, -1, -1, -1, -1, -1};
    for (int i = 0; i < d.n; i++) EXPECT_EQ(c.comp_row(i), expected[i]) << "subject " << i;
    EXPECT_EQ(c.comp_rows(), 3u);
}

}  // namespace
