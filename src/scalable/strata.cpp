/*
 * Regression strata of the scalable engine: each stratum h has its own
 * risk sets and baseline hazard dL_h(e) = d_h(e) / S0_h(e), with the
 * coefficients common, so that the score and information are the sums
 * over the strata of each one's, and the censoring model is that of all
 * the rows.  Each stratum is a view of the whole fit's context: the same
 * times, censoring model, segments and members, its risk scores 0 outside
 * the stratum (Data::rstratum) and only its own events counted.  Every
 * sum of the engine over the rows of a view is then the stratum's, and
 * every influence computed on a view is the influence of the stratum's
 * score (or hazard) in each row's case weight, the censoring model's part
 * included; the influence of the stratified score is their sum.
 */
#include "censoring_family.h"
#include "engine.h"

namespace fgs {

/* The views of c's regression strata into views, listed in c.views.
 * Precondition: c built (build_context) from data with rstrata. */
void make_strata_views(Context& c, StrataViews& views)
{
    const Data& data = c.data;
    for (int h = 0; h < data.nrstrata; h++) {
        views.data.push_back(std::make_unique<Data>(data));
        views.data.back()->rstratum = h;
        views.contexts.push_back(std::make_unique<Context>(*views.data.back()));
        Context& v = *views.contexts.back();
        v.t = c.t;
        v.m = c.m;
        v.seg = c.seg;
        v.members = c.members;
        v.comps = c.comps;
        v.comp_pos = c.comp_pos;
        v.comp_first = c.comp_first;
        v.centre = c.centre;
        for (int e = 0; e < v.m.E; e++) {
            double events = 0.0;
            const int k = v.m.ek[e];
            for (int i = c.t.first[k]; i < c.t.first[k + 1]; i++) {
                v.m.event[i] = c.m.event[i] && data.rstrata[i] == h;
                if (v.m.event[i]) events += data.wt(i);
            }
            v.m.n_events[e] = events;
        }
        c.views.push_back(&v);
    }
}

void strata_moments(const Context& c, const std::vector<double>& beta, Moments& moments)
{
    const int p = c.data.p;
    moments.score.assign(p, 0.0);
    moments.info.assign((std::size_t) p * p, 0.0);
    moments.s0.clear();
    Moments part;
    for (const Context* v : c.views) {
        evaluate(*v, beta, part);
        for (int a = 0; a < p; a++) moments.score[a] += part.score[a];
        for (std::size_t x = 0; x < moments.info.size(); x++) moments.info[x] += part.info[x];
        for (int e = 0; e < v->m.E; e++)
            if (v->m.n_events[e] > 0.0) moments.s0.push_back(part.s0[e]);
    }
}

}  // namespace fgs
