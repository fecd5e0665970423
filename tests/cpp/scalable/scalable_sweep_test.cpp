/*
 * The scalable engine on a sweep of generated data sets: every censoring
 * model, with and without the variance and its correction, ties, strata
 * that empty early, few or no events, and two threads in the Cox pair
 * sums; each data set also with case weights (some 0), with delayed entry
 * (entries tied with times when the times tie), and with both, each with
 * the censoring survivals at their left limits as well.  Under the
 * sanitizer build this shows that no path reads or writes outside its
 * arrays; in every build it checks the identities the estimators must
 * satisfy: the variance is the crossproduct of the coefficient influence
 * terms, the squared hazard influence terms at each event time sum to the
 * square of its standard error, and the influence rows of subjects of
 * weight 0 are 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "scalable/engine.h"
#include "rng.h"

namespace {

/* One generated data set, sorted by time; Z and Zc column-major. */
struct Case {
    int n, p, pc, nstrata;
    std::vector<double> time, Z, Zc, weight, entry;
    std::vector<int> cause, strata;
};

/* Case weights (about one in six 0, the others in 0.2 .. 3) and entry times
 * below the times (on the grid of the times when tied, some at -1) for k,
 * from their own generator so that the data sets stay those of the sweep
 * without them. */
void add_designs(Rng& rng, bool ties, Case& k)
{
    k.weight.resize(k.n);
    k.entry.resize(k.n);
    for (int i = 0; i < k.n; i++) {
        const double u = rng.uniform();
        k.weight[i] = u < 1.0 / 6 ? 0.0 : 0.2 + 2.8 * rng.uniform();
        double e = k.time[i] - rng.exponential(1.0);
        if (ties) e = std::ceil(e * 3) / 3 - 1.0 / 3;
        k.entry[i] = rng.uniform() < 0.2 ? std::min(-1.0, k.time[i] - 1) : e;
    }
    bool positive = false;
    for (double w : k.weight) positive = positive || w > 0;
    if (!positive) k.weight[0] = 1.0;
}

Case generate(Rng& rng, int n, int p, int pc, int nstrata, bool ties)
{
    std::vector<double> t(n), z((std::size_t) n * p), zc((std::size_t) n * pc);
    std::vector<int> c(n), s(n);
    for (int i = 0; i < n; i++) {
        for (int a = 0; a < p; a++) z[(std::size_t) a * n + i] = rng.uniform() * 2 - 1;
        for (int b = 0; b < pc; b++) zc[(std::size_t) b * n + i] = rng.uniform() * 2 - 1;
        s[i] = (int) (rng.uniform() * nstrata);
        const double eta = p ? 0.5 * z[i] : 0.0;
        const double t1 = rng.exponential(std::exp(eta)), t2 = rng.exponential(0.8);
        const double tc = rng.exponential(0.6 * (1 + s[i]));
        double ti = std::min(t1, std::min(t2, tc));
        if (ties) ti = std::ceil(ti * 3) / 3;
        t[i] = ti;
        c[i] = ti == tc || (ties && tc <= ti && tc < t1 && tc < t2) ? 0 : (t1 <= t2 ? 1 : 2);
    }
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return t[a] < t[b]; });
    Case k{n, p, pc, nstrata, {}, {}, {}, {}, {}, {}, {}};
    for (int i : order) {
        k.time.push_back(t[i]);
        k.cause.push_back(c[i]);
        k.strata.push_back(s[i]);
    }
    k.Z.resize(z.size());
    k.Zc.resize(zc.size());
    for (int r = 0; r < n; r++) {
        for (int a = 0; a < p; a++)
            k.Z[(std::size_t) a * n + r] = z[(std::size_t) a * n + order[r]];
        for (int b = 0; b < pc; b++)
            k.Zc[(std::size_t) b * n + r] = zc[(std::size_t) b * n + order[r]];
    }
    return k;
}

/* The data of k under one censoring model and design (bit 0: weights,
 * bit 1: entry, bit 2: the left limits). */
fgs::Data view(const Case& k, bool cox, bool stratified, int design = 0)
{
    fgs::Data d;
    d.n = k.n;
    d.p = k.p;
    d.pc = cox ? k.pc : 0;
    d.nstrata = stratified ? k.nstrata : 1;
    d.threads = 2;
    d.cox = cox;
    d.time = k.time.data();
    d.cause = k.cause.data();
    d.Z = k.Z.data();
    d.Zc = cox ? k.Zc.data() : nullptr;
    d.strata = stratified ? k.strata.data() : nullptr;
    d.weight = design & 1 ? k.weight.data() : nullptr;
    d.entry = design & 2 ? k.entry.data() : nullptr;
    d.cens_left = (design & 4) != 0;
    return d;
}

void expect_identities(const fgs::Data& d, const fgs::Result& r, bool correction)
{
    const int n = d.n, p = d.p;
    for (int a = 0; a < p; a++)
        for (int b = 0; b < p; b++) {
            double s = 0;
            for (int i = 0; i < n; i++)
                s += r.beta_if[(std::size_t) i * p + a] * r.beta_if[(std::size_t) i * p + b];
            EXPECT_NEAR(s, r.var[a * p + b], 1e-9 * (1 + std::fabs(s)));
        }
    const int E = (int) r.event_time.size();
    std::vector<int> which(E);
    std::iota(which.begin(), which.end(), 0);
    const fgs::HazardResult hz =
        fgs::hazard(d, r.beta, d.cox ? &r.gamma : nullptr, r.beta_if, correction, false, which);
    const std::vector<double>& h = hz.influence;
    ASSERT_EQ(h.size(), (std::size_t) n * E) << hz.status.size() << " failure outcomes";
    for (int e = 0; e < E; e++) {
        double s = 0;
        for (int i = 0; i < n; i++) s += h[(std::size_t) e * n + i] * h[(std::size_t) e * n + i];
        EXPECT_NEAR(std::sqrt(s), r.cum_haz_se[e], 1e-8 * (1 + r.cum_haz_se[e]));
    }
    for (int i = 0; d.weight && i < n; i++) {
        if (d.weight[i] > 0) continue;
        for (int a = 0; a < p; a++) EXPECT_EQ(r.beta_if[(std::size_t) i * p + a], 0.0);
        for (int e = 0; e < E; e++) EXPECT_EQ(h[(std::size_t) e * n + i], 0.0);
    }
}

}  // namespace

TEST(ScalableEngine, SweepOfModelsAndPaths)
{
    Rng rng{2026}, design_rng{7};
    int fits = 0, with_variance = 0;
    for (int rep = 0; rep < 300; rep++) {
        const int n = 2 + (int) (rng.uniform() * 120);
        const int p = 1 + (int) (rng.uniform() * 3), pc = 1 + (int) (rng.uniform() * 2);
        const int nstrata = 1 + (int) (rng.uniform() * 3);
        Case k = generate(rng, n, p, pc, nstrata, rep % 3 == 0);
        add_designs(design_rng, rep % 3 == 0, k);
        for (int model = 0; model < 4; model++)
            for (int design = 0; design < 8; design++) {
                const fgs::Data d = view(k, model >= 2, model % 2 == 1, design);
                for (int flags = 0; flags < 3; flags++) {
                    fgs::Options opt;
                    opt.variance = flags != 2;
                    opt.correction = flags == 0;
                    SCOPED_TRACE(::testing::Message()
                                 << "data set " << rep << ", model " << model << ", design "
                                 << design << ", flags " << flags);
                    const fgs::Result r = fgs::fit(d, opt);
                    fits++;
                    if (!r.converged) {
                        EXPECT_FALSE(r.status.empty());
                        continue;
                    }
                    for (double b : r.beta) EXPECT_TRUE(std::isfinite(b));
                    if (r.has_variance && !r.event_time.empty()) {
                        with_variance++;
                        expect_identities(d, r, opt.correction);
                    }
                }
            }
    }
    EXPECT_GT(with_variance, fits / 4);
}

/* Stratified Cox censoring models with many small strata, where the
 * subjects that have left the risk set take the segment form of
 * hazard_cox_segments.cpp: the same identities under every design. */
TEST(ScalableEngine, SweepOfManySmallStrata)
{
    Rng rng{2027}, design_rng{11};
    int with_variance = 0;
    for (int rep = 0; rep < 12; rep++) {
        const int n = 600 + (int) (rng.uniform() * 600);
        const int p = 1 + (int) (rng.uniform() * 3), pc = 1 + (int) (rng.uniform() * 2);
        const int nstrata = 15 + (int) (rng.uniform() * 30);
        Case k = generate(rng, n, p, pc, nstrata, rep % 3 == 0);
        add_designs(design_rng, rep % 3 == 0, k);
        for (int design = 0; design < 8; design++)
            for (int flags = 0; flags < 2; flags++) {
                const fgs::Data d = view(k, true, true, design);
                fgs::Options opt;
                opt.correction = flags == 0;
                SCOPED_TRACE(::testing::Message()
                             << "data set " << rep << ", design " << design << ", flags " << flags);
                const fgs::Result r = fgs::fit(d, opt);
                if (!r.converged || !r.has_variance || r.event_time.empty()) continue;
                with_variance++;
                expect_identities(d, r, opt.correction);
            }
    }
    EXPECT_GT(with_variance, 12 * 8);
}
