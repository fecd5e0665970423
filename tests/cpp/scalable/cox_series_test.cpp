/*
 * The grouped series of cox_series.cpp against the pair sums written out
 * directly in long double: for every event time (forward, self) and every
 * member (backward), the series sum lies within 1e-10 of the sum of the
 * absolute values of the terms (the relative error, for terms of one
 * sign), or within 1e-300 where everything underflows.  Cases: risk
 * scores over six orders of magnitude, moderate ones, a zero score, and
 * cumulative censoring hazards so large that most terms underflow, on one
 * thread and on three.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "scalable/cox_series.h"
#include "rng.h"

namespace {

struct SeriesCase {
    const char* label;
    double log_rate_lo, log_rate_hi;  // rates log-uniform in between
    double hazard_end;                // Lc at the last event time
    bool zero_rate;                   // one member with rate 0
    int threads;
};

std::ostream& operator<<(std::ostream& os, const SeriesCase& c)
{
    return os << c.label;
}

/* A stratum of E event times, one segment per censoring, and n members
 * entering at random event times, each with its own hazard between the
 * previous event time's and its first one's. */
struct Stratum {
    fgs::Segments seg;
    std::vector<double> lambda;  // per event time
    std::vector<fgs::SeriesMember> mem;
};

Stratum make_stratum(const SeriesCase& c, Rng& rng, int E, int n)
{
    Stratum st;
    st.seg.start = {0};
    double L = 0.0;
    std::vector<double> step(E);
    double total = 0.0;
    for (int e = 0; e < E; e++) total += step[e] = rng.uniform() < 0.3 ? 0.0 : rng.uniform();
    for (int e = 0; e < E; e++) {
        if (e == 0 || step[e] > 0.0) {
            L += step[e] / total * c.hazard_end;
            st.seg.seg_first.push_back(e);
            st.seg.lambda.push_back(L);
        }
        st.lambda.push_back(L);
    }
    st.seg.start.push_back((int) st.seg.seg_first.size());
    std::vector<int> first(n);
    for (int& f : first) f = (int) (rng.uniform() * E);
    std::sort(first.begin(), first.end());
    for (int x = 0; x < n; x++) {
        const int f = first[x];
        const double below = f > 0 ? st.lambda[f - 1] : 0.0;
        const double rate =
            c.zero_rate && x == n / 2
                ? 0.0
                : std::exp(c.log_rate_lo + rng.uniform() * (c.log_rate_hi - c.log_rate_lo));
        st.mem.push_back({f, rate, 3.0 * (rng.uniform() - 0.5),
                          st.lambda[f] - rng.uniform() * (st.lambda[f] - below)});
    }
    return st;
}

long double term(const fgs::SeriesMember& m, double lambda)
{
    return std::exp((long double) m.logw - (long double) m.rate * (lambda - m.L));
}

void expect_close(double got, long double exact, long double abs_sum, const char* what, int at)
{
    EXPECT_LE(std::fabs((long double) got - exact), 1e-10L * abs_sum + 1e-300L)
        << what << " at " << at << ": " << got << " against " << (double) exact;
}

class SeriesSums : public ::testing::TestWithParam<SeriesCase> {};

TEST_P(SeriesSums, ForwardSumsAreThePairSums)
{
    const SeriesCase c = GetParam();
    Rng rng{17};
    const int E = 2500, n = 1200, X = 2;
    const Stratum st = make_stratum(c, rng, E, n);
    std::vector<double> v((std::size_t) n * X);
    for (int j = 0; j < n; j++) {
        v[(std::size_t) j * X] = 0.5 + rng.uniform();
        v[(std::size_t) j * X + 1] = 2.0 * rng.uniform() - 1.0;
    }
    fgs::SeriesPieces pieces;
    fgs::series_forward(st.seg, 0, E, c.threads, st.mem, X, v, pieces);
    std::vector<double> totals((std::size_t) E * X, 0.0);
    for (std::size_t k = 0; k < pieces.at.size(); k++)
        for (int e = pieces.at[k]; e < (k + 1 < pieces.at.size() ? pieces.at[k + 1] : E); e++)
            for (int x = 0; x < X; x++) totals[(std::size_t) e * X + x] = pieces.totals[k * X + x];
    for (int e = 0; e < E; e++)
        for (int x = 0; x < X; x++) {
            long double exact = 0.0L, abs_sum = 0.0L;
            for (int j = 0; j < n && st.mem[j].first <= e; j++) {
                const long double y = term(st.mem[j], st.lambda[e]) * v[(std::size_t) j * X + x];
                exact += y;
                abs_sum += std::fabs(y);
            }
            expect_close(totals[(std::size_t) e * X + x], exact, abs_sum, c.label, e);
        }
}

TEST_P(SeriesSums, BackwardSumsAreThePairSums)
{
    const SeriesCase c = GetParam();
    Rng rng{29};
    const int E = 2500, n = 1200;
    const Stratum st = make_stratum(c, rng, E, n);
    std::vector<double> q(E), y(E);
    for (int e = 0; e < E; e++) {
        q[e] = 0.1 + rng.uniform();
        y[e] = 2.0 * rng.uniform() - 1.0;
    }
    /* columns q, y and q tau; the member recovers q (lambda(e) - L) as
     * q tau + (lambda(anchor) - L) q, as the competing residuals do */
    std::vector<double> got((std::size_t) n * 3, 0.0);
    fgs::series_backward(
        st.seg, 0, E, c.threads, st.mem, 3,
        [&](int e0, int e1, int, double tau, double* col) {
            col[0] = col[1] = 0.0;
            for (int e = e0; e < e1; e++) {
                col[0] += q[e];
                col[1] += y[e];
            }
            col[2] = col[0] * tau;
        },
        [&](int j, int ga, const double* part) {
            got[(std::size_t) j * 3] += part[0];
            got[(std::size_t) j * 3 + 1] += part[1];
            got[(std::size_t) j * 3 + 2] += part[2] + (st.seg.lambda[ga] - st.mem[j].L) * part[0];
        });
    for (int j = 0; j < n; j++) {
        long double exact[3] = {0, 0, 0}, abs_sum[3] = {0, 0, 0};
        for (int e = st.mem[j].first; e < E; e++) {
            const long double w = term(st.mem[j], st.lambda[e]);
            const long double t[3] = {w * q[e], w * y[e], w * q[e] * (st.lambda[e] - st.mem[j].L)};
            for (int x = 0; x < 3; x++) {
                exact[x] += t[x];
                abs_sum[x] += std::fabs(t[x]);
            }
        }
        for (int x = 0; x < 3; x++)
            expect_close(got[(std::size_t) j * 3 + x], exact[x], abs_sum[x], c.label, j);
    }
}

TEST_P(SeriesSums, SelfSumsAreThePairSums)
{
    const SeriesCase c = GetParam();
    Rng rng{41};
    const int E = 1500, n = 700;
    const Stratum st = make_stratum(c, rng, E, n);
    std::vector<double> q(E), got(E, 0.0);
    for (double& x : q) x = 0.1 + rng.uniform();
    fgs::series_self(st.seg, 0, E, c.threads, st.mem, q, got);
    std::vector<long double> exact(E, 0.0L);
    for (int j = 0; j < n; j++) {
        long double R = 0.0L;  // the member's own earlier terms, times q
        for (int e = st.mem[j].first; e < E; e++) {
            const long double w = term(st.mem[j], st.lambda[e]);
            exact[e] += w * R;
            R += w * q[e];
        }
    }
    for (int e = 0; e < E; e++) expect_close(got[e], exact[e], exact[e], c.label, e);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeriesSums,
    ::testing::Values(
        SeriesCase{"scores 1e-3 .. 1e3", std::log(1e-3), std::log(1e3), 8.0, false, 1},
        SeriesCase{"the same on three threads", std::log(1e-3), std::log(1e3), 8.0, false, 3},
        SeriesCase{"moderate scores", std::log(0.3), std::log(3.0), 2.0, true, 3},
        SeriesCase{"hazards that underflow", std::log(0.05), std::log(20.0), 400.0, false, 2}));

}  // namespace
